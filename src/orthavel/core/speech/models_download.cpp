// Model download over HTTPS with retries, and the unpacking of the archive.
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/models_parts.h"
#include "orthavel/core/speech/models_platform.h"

#include "orthavel/core/archive/zipnames.h"
#include "orthavel/core/net/curl_lib.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/text/utf8text.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::models {

namespace {

// For a file-system error the text is built from the system's message for its code and the first
// path, because the layout of what() differs between standard libraries. An error made without a
// path, like the one thrown in chunk(), gives the message alone, and the wording passed to its
// constructor is not shown.
std::string error_text(const std::exception& e) {
    if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
        std::string text = fe->code().message();
        if (!fe->path1().empty())
            text += ": " + utf8text::from_path(fe->path1());
        return text;
    }
    return e.what();
}

} // namespace

// Without a newline the text stays on the current console line, which lets the percentage display
// overwrite itself with "\r".
void say(const std::string& text, bool newline) {
    if (newline)
        console::line(console::Stream::out, text);
    else
        console::write(console::Stream::out, text);
}

// ---- Download --------------------------------------------------------------------------

namespace {

// The HTTPS client of the transfer's Use.
const curl_lib::Api& http() {
    return curl_lib::api();
}

// Goes through the loaded library's own table, so a handle must be destroyed while a curl_lib::Use
// is still held.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_lib::api().easy_cleanup(c); }
};

// Header lines arrive with their line ending, which counts as white space and is cut off here too.
// Text of white space alone becomes empty.
std::string trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    return std::string(text.substr(b, e - b));
}

// Reads a decimal length with an optional plus sign: " +1024 " gives 1024, while "-5", "12a" or a
// lone "+" throw std::invalid_argument, which _fetch_archive treats as a failed attempt and
// retries.
std::int64_t parse_length(const std::string& raw) {
    const std::string text = trim(raw);
    size_t i = 0;
    if (i < text.size() && text[i] == '+')
        ++i;
    if (i == text.size())
        throw std::invalid_argument("недопустимая длина ответа: '" + raw + "'");
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        // The bound is tested before the multiplication, so value * 10 + 9 still fits into 64 bits
        // and the sum cannot overflow.
        if (text[i] < '0' || text[i] > '9' || value > (INT64_MAX - 9) / 10)
            throw std::invalid_argument("недопустимая длина ответа: '" + raw + "'");
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// State of one attempt, shared by the client's callbacks and fetch_once. _fetch_archive makes a
// new one for each attempt, so counts, headers and a stored error do not carry over.
struct Transfer {
    std::string url;
    std::ofstream* out = nullptr;
    const DownloadProgress* progress = nullptr;
    const StopFlag* stop = nullptr;
    long status = 0;
    std::map<std::string, std::string> headers; // of the latest response, names in lower case
    // Set on the first call of begin_body, which makes later calls do nothing.
    bool started = false;
    // Bytes written to the file, not bytes arrived: what still waits in `pending` is not counted.
    std::int64_t received = 0;
    std::int64_t total = 0;
    int last_pct = -1;
    // Body bytes gathered until a full DOWNLOAD_CHUNK can be written. The rest is written by
    // fetch_once after the transfer.
    std::string pending;
    // An exception caught in on_body, kept until the C library has returned.
    std::exception_ptr error;

    // Judges the final response by its status and headers before any of its body is stored. It
    // waits for the body because only then are redirects over and the headers those of the last
    // response.
    void begin_body() {
        if (started)
            return;
        started = true;
        // Thrown before the data is appended, so the text of an error page never reaches the
        // archive file.
        if (status >= 400) {
            // A refusal counts as rate limiting when the host sends Retry-After or says that no
            // requests remain; this only refines the cause given to the user.
            const auto remaining = headers.find("x-ratelimit-remaining");
            const bool limited = headers.count("retry-after") > 0 ||
                                 (remaining != headers.end() && remaining->second == "0");
            throw DownloadError("ошибка HTTP " + std::to_string(status) + ": " + url,
                                curl_lib::cause_of_status(status, limited));
        }
        auto enc = headers.find("content-encoding");
        // Content-Length counts encoded bytes, while `received` may count decoded ones. The total
        // is therefore left unknown (0), which also turns off the final length check.
        if (enc != headers.end() && !enc->second.empty()) {
            total = 0;
        } else {
            auto len = headers.find("content-length");
            total = (len == headers.end() || len->second.empty()) ? 0 : parse_length(len->second);
        }
    }

    // Writes one block and reports it. The stop flag is read before the write, so a stop leaves
    // the block out.
    void chunk(std::string_view data) {
        if (data.empty())
            return;
        if (stop && stop->load())
            throw DownloadCancelled();
        out->write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!*out)
            throw fs::filesystem_error("не удалось записать файл",
                                       std::make_error_code(std::errc::io_error));
        received += static_cast<std::int64_t>(data.size());
        // With a callback the console stays silent. Without one a percentage is printed, but only
        // when the total is known, which also avoids a division by zero.
        if (progress && *progress) {
            (*progress)(received, total);
        } else if (total != 0) {
            // Whole percent, rounded down: 1048576 of 4194304 bytes gives 25, shown with 1 MiB.
            // The line is printed again only when this number changes.
            const int pct = static_cast<int>(received * 100 / total);
            if (pct != last_pct) {
                last_pct = pct;
                char line[64];
                std::snprintf(line, sizeof line, "\r  %3d%%  (", pct);
                say(line + std::to_string(received >> 20) + " МБ)", false);
            }
        }
    }

    // The client hands over small pieces; writing them in chunks of 1 MiB keeps writes and
    // progress calls few. With 2.5 MiB pending, two chunks go out and 0.5 MiB stays.
    void flush_full_chunks() {
        while (pending.size() >= DOWNLOAD_CHUNK) {
            // The view points into `pending`, so the erase must come after the write.
            chunk(std::string_view(pending).substr(0, DOWNLOAD_CHUNK));
            pending.erase(0, DOWNLOAD_CHUNK);
        }
    }
};

// Called for every header line, status lines included. Any return value other than the byte count
// would make the client end the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    // A status line begins a new response, for instance after a redirect, so the headers of the
    // one before are dropped.
    if (line.substr(0, 5) == "HTTP/") {
        t->headers.clear();
        const size_t sp = line.find(' ');
        // The three characters after the first space: "HTTP/1.1 200 OK" gives 200 and "HTTP/2 404"
        // gives 404. A line without a space gives 0.
        t->status = sp == std::string_view::npos
                        ? 0
                        : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        return n;
    }
    // Split at the first colon only, so a value holding colons stays whole. The blank line that
    // ends the headers has none and is passed over; of a repeated header the last value stays.
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name = trim(line.substr(0, colon));
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        t->headers[name] = trim(line.substr(colon + 1));
    }
    return n;
}

// Called by the client about once a second even while nothing arrives: a stop ends the
// transfer there and then.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<const Transfer*>(user);
    return t->stop && t->stop->load() ? 1 : 0;
}

// Returning 0 for a piece that is not empty tells the client that the write failed, and it ends
// the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        t->begin_body();
        t->pending.append(data, n);
        t->flush_full_chunks();
        return n;
    } catch (...) {
        // No exception crosses the C library; it is raised again after the transfer.
        t->error = std::current_exception();
        return 0;
    }
}

// Runs one transfer to its end and turns its outcome into exceptions; returning normally means
// that all received bytes were handed to the stream. Whether the length is right is left to
// _fetch_archive.
void fetch_once(Transfer& t) {
    // Held until the last call into the library below, the handle's cleanup included.
    std::optional<curl_lib::Use> use;
    try {
        use.emplace();
    } catch (const dynlib::LibraryMissing& e) {
        // StopRequest is not among the retried errors, so a missing library ends the download at
        // the first attempt.
        throw errors::StopRequest(e.what(), errors::Cause::library_missing);
    }
    std::unique_ptr<CURL, CurlDeleter> curl(http().easy_init());
    if (!curl)
        throw DownloadError("не удалось создать HTTPS-клиент", errors::Cause::unknown);
    char error[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_lib::setopt(c, CURLOPT_URL, t.url.c_str());
    // HTTPS is required for the first address and for redirects alike, so a host cannot lead the
    // download to plain HTTP.
    curl_lib::setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_lib::setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_lib::setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_lib::setopt(c, CURLOPT_MAXREDIRS, 30L);
    curl_lib::setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_lib::setopt(c, CURLOPT_CONNECTTIMEOUT, DOWNLOAD_TIMEOUT_S);
    // Together with the next option: less than 1 byte per second over 60 seconds counts as a
    // stall. There is no limit on the whole duration, since a large model may take long on a slow
    // line.
    curl_lib::setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_lib::setopt(c, CURLOPT_LOW_SPEED_TIME, DOWNLOAD_TIMEOUT_S);
    // Keeps the library from using signals for its timeouts, which do not go well with several
    // threads.
    curl_lib::setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_lib::setopt(c, CURLOPT_ERRORBUFFER, static_cast<char*>(error));
    curl_lib::setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_lib::setopt(c, CURLOPT_HEADERDATA, static_cast<void*>(&t));
    curl_lib::setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_lib::setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(&t));
    curl_lib::setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_lib::setopt(c, CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    // Progress calls are off by default; without this on_progress would not run and a stop would
    // go unnoticed while the host is silent.
    curl_lib::setopt(c, CURLOPT_NOPROGRESS, 0L);
    const char* ca = std::getenv(curl_lib::CA_BUNDLE_ENV);
    if (ca && *ca)
        curl_lib::setopt(c, CURLOPT_CAINFO, ca);
    const CURLcode rc = http().easy_perform(c);
    use->transfer_ended(c, rc);
    // The order of the checks matters: a stop or an exception from on_body also shows up as a
    // client error in `rc`, so both are looked at first to report the real reason.
    if (t.stop && t.stop->load())
        throw DownloadCancelled();
    if (t.error)
        std::rethrow_exception(t.error);
    // A body cut short ends like a complete one; the length check below names the loss.
    if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE)
        throw DownloadError(error[0] ? error : http().easy_strerror(rc), curl_lib::cause_of(rc));
    // A response without a body never calls on_body, so its status is checked here; otherwise an
    // empty 404 would pass as an empty download.
    t.begin_body();
    if (!t.pending.empty()) {
        t.chunk(t.pending);
        t.pending.clear();
    }
}

} // namespace

void _fetch_archive(const std::string& url, const fs::path& dest, int attempts,
                    const DownloadProgress& progress_cb, const StopFlag* stop_event) {
    std::string last_error;
    errors::Cause last_cause = errors::Cause::net_failed;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        say("Скачиваю: " + url);
        try {
            Transfer t;
            // The address and the two pointers refer to the caller's objects, which outlive the
            // attempt.
            t.url = url;
            t.progress = &progress_cb;
            t.stop = stop_event;
            {
                // Truncated at every attempt: a retry starts from the first byte and does not
                // resume. The inner block closes the file before the handlers below remove it, as
                // Windows needs.
                std::ofstream out(dest, std::ios::binary | std::ios::trunc);
                if (!out)
                    throw fs::filesystem_error("не удалось создать файл", dest,
                                               std::make_error_code(std::errc::permission_denied));
                t.out = &out;
                fetch_once(t);
                // Closed by hand so that a failed write of the last buffered bytes is seen here
                // and not lost in the destructor.
                out.close();
                if (!out)
                    throw fs::filesystem_error("не удалось записать файл", dest,
                                               std::make_error_code(std::errc::io_error));
            }
            // Ends the percentage line, which was printed without a line feed.
            if (!progress_cb)
                say("", true);
            // A total of 0 means no usable length, so a cut cannot be told this way. An empty body
            // with an announced length is reported here, ahead of the empty-answer check.
            if (t.total != 0 && t.received != t.total)
                throw DownloadError("скачано " + std::to_string(t.received) + " байт, ожидалось " +
                                    std::to_string(t.total) + " — обрыв");
            if (t.received == 0)
                throw DownloadError("пустой ответ сервера", errors::Cause::net_bad_answer);
            return;
        } catch (const DownloadCancelled&) {
            throw;
        } catch (const std::exception& e) {
            // Retried are transfer errors, system errors (file-system errors derive from them) and
            // a malformed length. Others, such as StopRequest, leave at once.
            const bool retried = dynamic_cast<const DownloadError*>(&e) ||
                                 dynamic_cast<const std::system_error*>(&e) ||
                                 dynamic_cast<const std::invalid_argument*>(&e);
            if (!retried)
                throw;
            // A stop that came while the attempt failed is no reason to try again.
            if (stop_event && stop_event->load())
                throw DownloadCancelled();
            last_error = error_text(e);
            last_cause = errors::cause_of(e);
            std::error_code ec;
            fs::remove(dest, ec);
            // With 3 attempts this line appears after the first and second failure; the third is
            // told by the StopRequest below.
            if (attempt < attempts)
                say("  не получилось (" + last_error + "), попытка " + std::to_string(attempt) +
                    "/" + std::to_string(attempts) + "…");
        }
    }
    throw errors::StopRequest("Не удалось скачать модель: " + last_error, last_cause);
}

fs::path download_model(const std::string& lang, const std::string& size,
                        const ModelDirs& model_dir, const DownloadProgress& progress_cb,
                        const StopFlag* stop_event, bool replace) {
    // Only a list of exactly one directory names a place to install into; several are places to
    // search, and the download then goes to the default directory.
    fs::path preferred =
        (model_dir && model_dir->size() == 1) ? model_dir->front() : DOWNLOAD_MODEL_DIR();
    const std::optional<fs::path> found = find_model(model_dir, lang, size);
    if (found && !replace) {
        say("Модель уже установлена: " + utf8text::from_path(*found));
        return *found;
    }
    // Beside the model it replaces, so that the lookup finds the new one in its place.
    if (found)
        preferred = found->parent_path();
    const fs::path target = _writable_model_dir(preferred);
    // Throws ModelNotAvailableError for an unknown language or size before any directory is
    // created.
    const std::string url = model_url(lang, size);
    fs::create_directories(target);
    _remove_stale_unpackings(target);
    // The part after the last slash, so ".../models/x.zip" is downloaded as "x.zip.part" beside
    // the installed models.
    const std::string archive_file = url.substr(url.rfind('/') + 1);
    const std::string name = model_name(lang, size);
    const fs::path part = target / utf8text::to_path(archive_file + ".part");
    try {
        _fetch_archive(url, part, DOWNLOAD_ATTEMPTS, progress_cb, stop_event);
        _extract_verified(part, target, name, stop_event);
    } catch (...) {
        // Also reached on a stop. The error code form keeps a failed removal from replacing the
        // exception being passed on.
        std::error_code ec;
        fs::remove(part, ec);
        throw;
    }
    std::error_code ec;
    // A failed removal is ignored, since the model is already in place.
    fs::remove(part, ec);
    const fs::path result = target / utf8text::to_path(name);
    say("Модель готова: " + utf8text::from_path(result));
    return result;
}

// ---- Unpacking -------------------------------------------------------------------------

namespace {

// Clock and process number tell processes apart; the counter, appended as further hex digits,
// keeps apart two calls in one process that read the same clock value.
std::string random_suffix() {
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::ostringstream out;
    out << std::hex
        << (static_cast<unsigned long long>(now) ^
            (static_cast<unsigned long long>(platform::process_id()) << 20))
        << counter.fetch_add(1);
    return out.str();
}

} // namespace

void _remove_tree(const fs::path& path) {
    std::error_code ec;
    // The status of the link itself is asked, so a symbolic link to a directory is not entered.
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st))
        return;
    if (fs::is_directory(st)) {
        // Children are listed first and removed afterwards, so the directory does not change under
        // the iterator. A child that cannot be removed makes the removal of its parent fail
        // silently as well.
        std::vector<fs::path> children;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        for (const auto& child : children)
            _remove_tree(child);
    }
    fs::remove(path, ec);
}

void _extract_verified(const fs::path& zip_path, const fs::path& model_dir,
                       const std::string& archive_name, const StopFlag* stop_event) {
    const auto check_stop = [stop_event] {
        if (stop_event && stop_event->load())
            throw DownloadCancelled();
    };
    say("Распаковка...");
    const fs::path final_dir = model_dir / utf8text::to_path(archive_name);
    // Unpacked beside the final place and moved there only once complete, so that a broken
    // or hostile archive never leaves anything among the models.
    fs::path staging;
    for (int i = 0;; ++i) {
        staging = model_dir / (std::string(UNPACK_PREFIX) + std::to_string(platform::process_id()) +
                               "-" + random_suffix());
        // False means that the name is taken, and another suffix is tried; other failures throw at
        // once. After 102 taken names the loop gives up.
        if (fs::create_directory(staging))
            break;
        if (i > 100)
            throw fs::filesystem_error("не удалось создать временный каталог", staging,
                                       std::make_error_code(std::errc::file_exists));
    }
    // Removes the staging directory on every way out. After a success it clears what the archive
    // held beside the model's own folder.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { _remove_tree(dir); }
    } cleanup{staging};

    try {
        zipnames::ZipReader archive(zip_path);
        // Extraction is limited to 8 GiB in total, so a small archive cannot fill the disk when
        // unpacked. A stop raised by check_stop passes the handlers below unchanged.
        zipnames::extract_members(archive, staging, MAX_UNPACKED_BYTES, check_stop);
    } catch (const zipnames::BadZipFile& e) {
        throw errors::StopRequest(std::string("Архив модели повреждён: ") + e.what(),
                                  errors::Cause::archive_damaged);
    } catch (const zipnames::UnsafeMember& e) {
        throw errors::StopRequest(std::string("Небезопасный путь в архиве модели: ") + e.what(),
                                  errors::Cause::archive_damaged);
    }
    // The archive must hold the model in a top folder named like the archive; only this folder is
    // checked and moved.
    const fs::path unpacked = staging / utf8text::to_path(archive_name);
    const auto missing = validate_model_dir(unpacked);
    if (!missing.empty())
        throw errors::StopRequest(
            "Модель распаковалась не полностью, недостают: " + joined(missing, ", ") +
                " (в старой раскладке VOSK те же файлы лежат в корне модели: "
                "final.mdl, mfcc.conf, word_boundary.int, *.fst)",
            errors::Cause::archive_damaged);
    // The last chance to stop: from here on the installed model is replaced.
    check_stop();
    // A directory cannot be renamed onto one that holds files, so the old model goes first, and
    // only after the new one has passed its check. Staging lies in the same models directory,
    // which lets a rename do instead of a copy.
    _remove_tree(final_dir);
    fs::rename(unpacked, final_dir);
}

} // namespace orthavel::models
