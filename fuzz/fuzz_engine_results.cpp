// What the speech engine reports: final reports with word timings and partial hypotheses,
// read into the capture, grouped into cues, shown in the live transcript, post-processed,
// stored as word timings and exported as subtitles.
//
// Input: reports separated by NUL bytes; one starting with "p" is a partial (the rest of it
// is the report), any other a final.
#include "orthavel/core/history/export.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/speech/postprocess.h"
#include "orthavel/core/speech/transcribe.h"
#include "orthavel/core/speech/transcript.h"
#include "support/fuzzkit.h"

#include <stdexcept>

using namespace orthavel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzkit::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    transcribe::Capture capture;
    transcript::TranscriptBuffer live;
    for (const auto report :
         fuzzkit::split(fuzzkit::as_text(data, size), std::string_view("\0", 1))) {
        // A report the engine garbled stops the run with its error, as in the program.
        try {
            if (!report.empty() && report.front() == 'p') {
                live.add_partial(transcribe::_read_partial(report.substr(1)));
            } else {
                const std::string text = transcribe::_read_report(report, &capture);
                if (!text.empty())
                    capture.add_segment(text);
                live.add_final(text);
            }
        } catch (const nlohmann::json::exception&) {
            break;
        } catch (const std::invalid_argument&) {
            break;
        }
    }

    const auto [shown, open] = live.render();
    FUZZ_CHECK(!open || live.has_partial());
    (void)shown;
    const std::string said = live.finalized();
    live.set_authoritative(said);
    FUZZ_CHECK(live.render().first == said);

    const auto cues = capture.timed_text();
    std::size_t words = 0;
    for (const auto& cue : cues)
        words += cue.words.size();
    FUZZ_CHECK(words <= capture.timed.size());
    (void)capture.avg_conf();

    std::string joined;
    for (const auto& segment : capture.segments)
        joined += (joined.empty() ? "" : " ") + segment;
    (void)postprocess::heuristic(joined, capture.segments);
    (void)postprocess::live(capture.segments, live.partial.value_or(""));

    (void)storage::_words_json(capture.timed);
    // Times no stamp can show (an infinity, beyond the clock) are refused, as int() would.
    try {
        (void)export_::to_srt(cues);
        (void)export_::to_plain_with_times(cues);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
