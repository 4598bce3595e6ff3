// The GET of the release check, without the toolkit: the program's own process runs it as a job
// for the window (apart.h), and the window's process when no such process answers.
#include "orthavel/core/net/updater.h"
#include "orthavel/core/net/updater_parts.h"

#include "orthavel/core/net/curl_lib.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/dynlib.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace orthavel::updater {

namespace {

// The deleters call through the bound library, so a handle or list must be destroyed while a Use
// still exists. unique_ptr does not call them for null.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_lib::api().easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_lib::api().slist_free_all(l); }
};

// libcurl hands over the body in pieces of any size. Returning a count other than the one received
// would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

size_t limit_header(char* data, size_t size, size_t n, void* user) {
    // Headers of every response of the exchange come; the last one's decide.
    const std::string_view line(data, size * n);
    // The status line of a new response clears the flag, so a limit announced by a redirect does
    // not stick to the page it leads to.
    bool& limited = *static_cast<bool*>(user);
    if (line.rfind("HTTP/", 0) == 0)
        limited = false;
    else if (curl_lib::says_limited(line))
        limited = true;
    return size * n;
}

} // namespace

const std::string& USER_AGENT() {
    static const std::string v = brand::user_agent();
    return v;
}

// A completed exchange is returned whatever its HTTP status; judging the status is left to
// _get_json. The order of the locals matters: they are destroyed in reverse, so the header list
// and the handle go before the Use.
Exchange _exchange_here(const std::string& url, double timeout, const std::string& ca_file) {
    // Held until the last call into the library below, the handle's cleanup included.
    std::optional<curl_lib::Use> use;
    try {
        use.emplace();
    } catch (const dynlib::LibraryMissing& e) {
        throw UpdateError(e.what(), errors::Cause::library_missing);
    }
    const curl_lib::Api* http = &use->api();
    std::unique_ptr<CURL, CurlDeleter> curl(http->easy_init());
    if (!curl)
        throw UpdateError("не удалось создать HTTP-клиент", errors::Cause::unknown);
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        http->slist_append(nullptr, "Accept: application/vnd.github+json"));
    // slist_append copies the text, so the temporary string may end here. It returns the head of
    // the list, which is why ownership is given up for the call and taken back from its result.
    headers.reset(http->slist_append(headers.release(), ("User-Agent: " + USER_AGENT()).c_str()));
    Exchange got;
    // Starts empty so that the code after the transfer can tell whether libcurl wrote a message of
    // its own.
    char error[CURL_ERROR_SIZE] = {0};
    const long timeout_ms = static_cast<long>(std::ceil(timeout * 1000));
    CURL* c = curl.get();
    curl_lib::setopt(c, CURLOPT_URL, url.c_str());
    curl_lib::setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Both settings are needed: the first covers the address given, the second the targets of
    // redirects. A redirect to plain http thus fails the transfer.
    curl_lib::setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_lib::setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_lib::setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_lib::setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_lib::setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // The limit covers each wait for data, not the whole exchange.
    curl_lib::setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The option counts whole seconds and 0 would switch the check off, so the limit is rounded up
    // and kept at 1 or more: 8000 ms give 8, 8001 give 9 and 250 give 1.
    curl_lib::setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000));
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process and
    // not just this thread.
    curl_lib::setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_lib::setopt(c, CURLOPT_ERRORBUFFER, static_cast<char*>(error));
    curl_lib::setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_lib::setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(&got.body));
    curl_lib::setopt(c, CURLOPT_HEADERFUNCTION, &limit_header);
    curl_lib::setopt(c, CURLOPT_HEADERDATA, static_cast<void*>(&got.limited));
    std::string ca = ca_file;
    // The argument wins over the environment variable; with neither set, the library's default
    // authorities stay in force.
    if (const char* named = std::getenv(curl_lib::CA_BUNDLE_ENV); ca.empty() && named && *named)
        ca = named;
    if (!ca.empty())
        curl_lib::setopt(c, CURLOPT_CAINFO, ca.c_str());
    const CURLcode rc = http->easy_perform(c);
    // Told before the throw below, because the Use ends as the exception leaves and has to know by
    // then whether the library must stay loaded.
    use->transfer_ended(c, rc);
    if (rc != CURLE_OK)
        throw UpdateError(error[0] ? error : http->easy_strerror(rc), curl_lib::cause_of(rc));
    curl_lib::getinfo(c, CURLINFO_RESPONSE_CODE, &got.status);
    char* type = nullptr;
    // The text belongs to the handle and goes with it, so it is copied; it is null when the
    // response named no type.
    curl_lib::getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    if (type)
        got.content_type = type;
    return got;
}

// "R", the status, a line end, "1" when the server said its request limit is reached (else
// "0"), the content type's length, a line end, the content type and the body; or "E", the
// number of what failed, a line end and the message of the failure.
std::string _get_here(const std::string& url, const std::string& timeout_ms,
                      const std::string& ca_file) {
    char* end = nullptr;
    const long long ms = std::strtoll(timeout_ms.c_str(), &end, 10);
    // The whole text must be a positive number: "8000" passes, while an empty text, "8s" and "0"
    // do not. This error leaves as an exception, not as an "E" text, since it is thrown outside
    // the try.
    if (end == timeout_ms.c_str() || *end != '\0' || ms <= 0)
        throw UpdateError("неверный срок ожидания: " + timeout_ms, errors::Cause::unknown);
    try {
        const Exchange got = _exchange_here(url, static_cast<double>(ms) / 1000.0, ca_file);
        // The flag and the length share the second line: status 200, no limit and a type of 16
        // characters give "R200", then "016". The body needs no length, as it is the rest of the
        // text, line ends included.
        return "R" + std::to_string(got.status) + "\n" + (got.limited ? "1" : "0") +
               std::to_string(got.content_type.size()) + "\n" + got.content_type + got.body;
    } catch (const UpdateError& e) {
        return "E" + std::to_string(static_cast<int>(e.cause())) + "\n" + e.what();
    }
}

std::optional<Exchange> _exchange_of(std::string_view text) {
    if (!text.empty() && text[0] == 'E') {
        const std::size_t end = text.find('\n');
        // Without a line end there is no number to read, and -1 marks the cause as unknown. The
        // text after the "E" then becomes the message and the cause is net_failed.
        const long cause =
            end == std::string_view::npos
                ? -1
                : std::strtol(std::string(text.substr(1, end - 1)).c_str(), nullptr, 10);
        const bool known = cause >= 0 && cause < static_cast<long>(errors::all_causes().size());
        throw UpdateError(std::string(known ? text.substr(end + 1) : text.substr(1)),
                          known ? static_cast<errors::Cause>(cause) : errors::Cause::net_failed);
    }
    if (text.empty() || text[0] != 'R')
        return std::nullopt;
    const std::string_view rest = text.substr(1);
    const std::size_t first = rest.find('\n');
    const std::size_t second =
        first == std::string_view::npos ? std::string_view::npos : rest.find('\n', first + 1);
    // The flag must stand between the two line ends, or the reads below would take the line end
    // itself for it.
    if (second == std::string_view::npos || second < first + 2)
        return std::nullopt;
    Exchange got;
    got.status = std::strtol(std::string(rest.substr(0, first)).c_str(), nullptr, 10);
    got.limited = rest[first + 1] == '1';
    // Skips the flag: from "016" the length read is 16.
    const std::size_t size =
        std::strtoul(std::string(rest.substr(first + 2, second - first - 2)).c_str(), nullptr, 10);
    // A type longer than what remains means that the text was cut short; with no value returned,
    // the caller makes the GET itself.
    if (size > rest.size() - second - 1)
        return std::nullopt;
    got.content_type = std::string(rest.substr(second + 1, size));
    got.body = std::string(rest.substr(second + 1 + size));
    return got;
}

} // namespace orthavel::updater
