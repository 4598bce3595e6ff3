// A model whose decoding graph is a pipe: the engine's build of that model waits inside its
// read until the test feeds the pipe, so a load stays under way as long as the test wants.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace orthavel::testkit {

class PipedGraph {
public:
    // Replaces `model_dir`/graph/HCLG.fst by a pipe, keeping its bytes.
    explicit PipedGraph(const std::filesystem::path& model_dir);
    // Feeds the pipe when the test did not, so that no load is left waiting in it.
    ~PipedGraph();
    PipedGraph(const PipedGraph&) = delete;
    PipedGraph& operator=(const PipedGraph&) = delete;

    // Hands the graph to the reader that waits in the pipe, and puts the plain file back for
    // every later reader. Never waits for a reader; later calls do nothing.
    void feed() const;

    const std::filesystem::path path;
    const std::string bytes;

private:
    mutable std::mutex _mutex;
    mutable bool _fed = false;
};

// The model in `model_dir` with its graph piped.
inline PipedGraph pipe_the_graph(const std::filesystem::path& model_dir) {
    return PipedGraph(model_dir);
}

} // namespace orthavel::testkit
