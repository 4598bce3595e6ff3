// The dictionaries shared by every translator of the process, and reading them ahead.
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/settings/i18n_parts.h"

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>

namespace fs = std::filesystem;

namespace orthavel::i18n {

namespace {

using SharedTable = std::shared_future<std::shared_ptr<const Table>>;

struct SharedTables {
    struct Entry {
        std::string text;
        SharedTable table;
    };
    std::mutex mutex;
    std::map<fs::path, Entry> entries;
};

SharedTables& shared_tables() {
    // Never destroyed: a worker may still be reading a dictionary while the process ends.
    static SharedTables* tables = new SharedTables;
    return *tables;
}

void forget(const fs::path& path, const std::string& text) {
    SharedTables& tables = shared_tables();
    std::lock_guard lock(tables.mutex);
    const auto it = tables.entries.find(path);
    if (it != tables.entries.end() && it->second.text == text)
        tables.entries.erase(it);
}

} // namespace

std::shared_ptr<const Table> _shared_table(const std::string& lang) {
    const fs::path path = _dictionary_path(lang);
    // Read every time, as a translator of its own would: only the parsing is shared.
    std::string text = _read_dictionary(lang);
    SharedTables& tables = shared_tables();
    std::promise<std::shared_ptr<const Table>> promise;
    std::optional<SharedTable> known;
    {
        std::lock_guard lock(tables.mutex);
        const auto it = tables.entries.find(path);
        if (it != tables.entries.end() && it->second.text == text)
            known = it->second.table;
        else
            tables.entries.insert_or_assign(
                path, SharedTables::Entry{text, promise.get_future().share()});
    }
    // Parsed before, or being parsed by another thread: taken as that parsing ends.
    if (known)
        return known->get();
    try {
        std::optional<Table> parsed = _parse_dictionary(text, lang);
        // Caught half-written: read again the way every reading does, and not kept, as these
        // bytes are not what the table holds.
        const bool whole = parsed.has_value();
        auto table = std::make_shared<const Table>(whole ? std::move(*parsed) : _load_file(lang));
        promise.set_value(table);
        if (!whole)
            forget(path, text);
        return table;
    } catch (...) {
        promise.set_exception(std::current_exception());
        // A failed parsing is not kept: the same bytes may read whole the next time.
        forget(path, text);
        throw;
    }
}

void read_ahead(const std::string& lang) {
    for (const std::string& code : {std::string(FALLBACK), usable_lang(lang)}) {
        try {
            _shared_table(code);
        } catch (const std::exception&) {
            // The translator that needs it reads it again and handles the failure.
        }
    }
}

} // namespace orthavel::i18n
