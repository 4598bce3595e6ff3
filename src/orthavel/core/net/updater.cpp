#include "orthavel/core/net/updater.h"

#include "orthavel/core/net/curl_lib.h"
#include "orthavel/core/platform/apart.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/text/jsonread.h"
#include "orthavel/core/text/utf8text.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

namespace orthavel::updater {

namespace {

// Whether a JSON value counts as given: not null, false, a zero, or an empty text, list or
// object.
bool truthy(const nlohmann::json& v) {
    if (v.is_null())
        return false;
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned())
        return v.get<long long>() != 0;
    if (v.is_number_float())
        return v.get<double>() != 0.0;
    if (v.is_string())
        return !v.get<std::string>().empty();
    return !v.empty();
}

// The text form of a JSON value, as the release service's values are turned into text.
std::string text_of(const nlohmann::json& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_boolean())
        return v.get<bool>() ? "True" : "False";
    return v.dump();
}

// The value of a key as text, empty when absent or not truthy.
std::string field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !truthy(*it))
        return {};
    return text_of(*it);
}

bool is_https(const std::string& url) {
    return QString::fromStdString(url).startsWith("https:", Qt::CaseInsensitive);
}

std::string drop_v(const std::string& s) {
    return s.rfind('v', 0) == 0 ? s.substr(1) : s;
}

bool version_less(const Version& a, const Version& b) {
    for (size_t i = 0; i < 3; ++i) {
        if (a[i].size() != b[i].size())
            return a[i].size() < b[i].size();
        if (a[i] != b[i])
            return a[i] < b[i];
    }
    return false;
}

std::string digits_value(const QString& digits) {
    std::string out;
    for (QChar c : digits)
        out += static_cast<char>('0' + c.digitValue());
    const size_t nz = out.find_first_not_of('0');
    return nz == std::string::npos ? "0" : out.substr(nz);
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_lib::api().easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_lib::api().slist_free_all(l); }
};

size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

size_t limit_header(char* data, size_t size, size_t n, void* user) {
    // Headers of every response of the exchange come; the last one's decide.
    const std::string_view line(data, size * n);
    bool& limited = *static_cast<bool*>(user);
    if (line.rfind("HTTP/", 0) == 0)
        limited = false;
    else if (curl_lib::says_limited(line))
        limited = true;
    return size * n;
}

} // namespace

const std::string& RELEASES_PAGE() {
    static const std::string v = brand::PUBLIC_REPO_URL() + "/releases/latest";
    return v;
}
std::string API_BASE() {
    std::string host = API_HOST;
    if (const char* other = std::getenv(RELEASE_HOST_ENV); other && *other) {
        host = other;
        while (!host.empty() && host.back() == '/')
            host.pop_back();
    }
    return host + "/repos/" + brand::PUBLIC_REPO_SLUG();
}
std::string RELEASES_API() {
    return API_BASE() + "/releases/latest";
}
const std::string& ISSUES_URL() {
    static const std::string v = brand::PUBLIC_REPO_URL() + "/issues";
    return v;
}
const std::string& USER_AGENT() {
    static const std::string v = brand::user_agent();
    return v;
}
const std::string& CURRENT_VERSION() {
    static const std::string v = brand::VERSION();
    return v;
}

const std::string& Release::asset_url() const {
    return download_url && !download_url->empty() ? *download_url : url;
}

Version parse_version(const std::optional<std::string>& text) {
    static const QRegularExpression re(R"(^[^0-9]*(\d+)\.(\d+)(?:\.(\d+))?)",
                                       QRegularExpression::UseUnicodePropertiesOption);
    const QString t = QString::fromStdString(text.value_or("")).trimmed();
    const auto m = re.match(t);
    if (!m.hasMatch())
        return {"0", "0", "0"};
    return {digits_value(m.captured(1)), digits_value(m.captured(2)),
            m.capturedLength(3) ? digits_value(m.captured(3)) : std::string("0")};
}

bool is_newer(const std::string& candidate, const std::string& current) {
    return version_less(parse_version(current), parse_version(candidate));
}

std::optional<std::string> pick_asset(const nlohmann::json& assets,
                                      const std::optional<std::string>& version) {
    const std::string plain = drop_v(std::string(utf8text::strip(version.value_or(""))));
    if (plain.empty() || !truthy(assets))
        return std::nullopt;
    if (!assets.is_array() && !assets.is_object() && !assets.is_string())
        throw UpdateError("GitHub вернул список файлов выпуска в неверном виде",
                          errors::Cause::net_bad_answer);
    if (!assets.is_array())
        return std::nullopt; // keys or characters: no entry is an object
    auto boundary_ok = [](const std::string& s, size_t pos) {
        const char c = s[pos];
        return !(c >= '0' && c <= '9') && c != '.';
    };
    for (const auto& entry : assets) {
        if (!entry.is_object())
            continue;
        const std::string name = field(entry, "name");
        if (!QString::fromStdString(name).toLower().endsWith(".zip"))
            continue;
        bool match = false;
        for (size_t pos = name.find(plain); pos != std::string::npos && !match;
             pos = name.find(plain, pos + 1)) {
            const bool before = pos == 0 || boundary_ok(name, pos - 1);
            const size_t end = pos + plain.size();
            const bool after = end >= name.size() || boundary_ok(name, end);
            match = before && after;
        }
        if (!match)
            continue;
        const std::string url = field(entry, "browser_download_url");
        // Links come from the network: only https ones are handed on.
        if (url.empty() || !is_https(url))
            return std::nullopt;
        return url;
    }
    return std::nullopt;
}

std::optional<Release> parse_release(const nlohmann::json& payload, const std::string& current) {
    if (!payload.is_object())
        return std::nullopt;
    std::string tag = field(payload, "tag_name");
    if (tag.empty())
        tag = field(payload, "name");
    if (tag.empty() || !is_newer(tag, current))
        return std::nullopt;
    Release r;
    r.version = drop_v(tag);
    const std::string page = field(payload, "html_url");
    r.url = page.empty() || !is_https(page) ? RELEASES_PAGE() : page;
    r.notes = std::string(utf8text::strip(field(payload, "body")));
    auto assets = payload.find("assets");
    r.download_url = pick_asset(assets == payload.end() ? nlohmann::json() : *assets, r.version);
    return r;
}

bool is_due(std::optional<double> last_check, std::optional<double> now) {
    if (!last_check || *last_check == 0)
        return true;
    const double t =
        now ? *now
            : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return t - *last_check >= CHECK_INTERVAL_S;
}

namespace {

// What one GET brought back.
struct Exchange {
    long status = 0;
    // The response said the server's request limit is reached.
    bool limited = false;
    std::string content_type;
    std::string body;
};

// One GET through the HTTPS library, here; a failed transfer is an UpdateError.
Exchange exchange_here(const std::string& url, double timeout, const std::string& ca_file) {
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
    headers.reset(http->slist_append(headers.release(), ("User-Agent: " + USER_AGENT()).c_str()));
    Exchange got;
    char error[CURL_ERROR_SIZE] = {0};
    const long timeout_ms = static_cast<long>(std::ceil(timeout * 1000));
    CURL* c = curl.get();
    curl_lib::setopt(c, CURLOPT_URL, url.c_str());
    curl_lib::setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_lib::setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_lib::setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_lib::setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_lib::setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_lib::setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // The limit covers each wait for data, not the whole exchange.
    curl_lib::setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_lib::setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000));
    curl_lib::setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_lib::setopt(c, CURLOPT_ERRORBUFFER, static_cast<char*>(error));
    curl_lib::setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_lib::setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(&got.body));
    curl_lib::setopt(c, CURLOPT_HEADERFUNCTION, &limit_header);
    curl_lib::setopt(c, CURLOPT_HEADERDATA, static_cast<void*>(&got.limited));
    std::string ca = ca_file;
    if (const char* named = std::getenv(curl_lib::CA_BUNDLE_ENV); ca.empty() && named && *named)
        ca = named;
    if (!ca.empty())
        curl_lib::setopt(c, CURLOPT_CAINFO, ca.c_str());
    const CURLcode rc = http->easy_perform(c);
    use->transfer_ended(c, rc);
    if (rc != CURLE_OK)
        throw UpdateError(error[0] ? error : http->easy_strerror(rc), curl_lib::cause_of(rc));
    curl_lib::getinfo(c, CURLINFO_RESPONSE_CODE, &got.status);
    char* type = nullptr;
    curl_lib::getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    if (type)
        got.content_type = type;
    return got;
}

// The GET made in a short-lived copy of this process (apart.h): the TLS stack stays loaded
// once a process used it, and a window asks once a day. Made here where no copy can be.
Exchange exchange(const std::string& url, double timeout, const std::string& ca_file) {
    const auto text = apart::run(
        [&]() -> std::string {
            try {
                const Exchange got = exchange_here(url, timeout, ca_file);
                return "R" + std::to_string(got.status) + "\n" + (got.limited ? "1" : "0") +
                       std::to_string(got.content_type.size()) + "\n" + got.content_type + got.body;
            } catch (const UpdateError& e) {
                // What failed travels as its number in front of the message.
                return "E" + std::to_string(static_cast<int>(e.cause())) + "\n" + e.what();
            }
        },
        std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout * 3000)) + 10000));
    if (text && !text->empty() && (*text)[0] == 'E') {
        const std::size_t end = text->find('\n');
        const long cause = std::strtol(text->substr(1, end - 1).c_str(), nullptr, 10);
        const bool known = end != std::string::npos && cause >= 0 &&
                           cause < static_cast<long>(errors::all_causes().size());
        throw UpdateError(known ? text->substr(end + 1) : text->substr(1),
                          known ? static_cast<errors::Cause>(cause) : errors::Cause::net_failed);
    }
    if (text && !text->empty() && (*text)[0] == 'R') {
        const std::string_view rest = std::string_view(*text).substr(1);
        const std::size_t first = rest.find('\n');
        const std::size_t second =
            first == std::string_view::npos ? std::string_view::npos : rest.find('\n', first + 1);
        if (second != std::string_view::npos && second > first + 1) {
            Exchange got;
            got.status = std::strtol(std::string(rest.substr(0, first)).c_str(), nullptr, 10);
            got.limited = rest[first + 1] == '1';
            const std::size_t size = std::strtoul(
                std::string(rest.substr(first + 2, second - first - 2)).c_str(), nullptr, 10);
            if (second + 1 + size <= rest.size()) {
                got.content_type = std::string(rest.substr(second + 1, size));
                got.body = std::string(rest.substr(second + 1 + size));
                return got;
            }
        }
    }
    return exchange_here(url, timeout, ca_file);
}

} // namespace

std::optional<nlohmann::json> _get_json(const std::string& url, double timeout,
                                        const std::string& ca_file) {
    const Exchange got = exchange(url, timeout, ca_file);
    if (got.status == 404)
        return std::nullopt;
    if (got.status == 403 || got.status == 429)
        throw UpdateError("GitHub временно не отвечает (лимит запросов)",
                          curl_lib::cause_of_status(got.status, got.limited));
    if (got.status != 200)
        throw UpdateError("GitHub ответил кодом " + std::to_string(got.status),
                          curl_lib::cause_of_status(got.status));
    const std::string content_type =
        QString::fromStdString(got.content_type).toLower().toStdString();
    return _read_answer(got.body, content_type, url);
}

nlohmann::json _read_answer(const std::string& body, const std::string& content_type,
                            const std::string& url) {
    try {
        return jsonread::parse(body);
    } catch (const nlohmann::json::exception&) {
        throw UpdateError("GitHub вернул не JSON (Content-Type: " +
                              (content_type.empty() ? std::string("не указан") : content_type) +
                              ") — проверьте адрес: " + url,
                          errors::Cause::net_bad_answer);
    }
}

std::optional<Release> fetch_latest(const std::string& current, double timeout,
                                    const JsonGetter& get_json) {
    const auto answer =
        get_json ? get_json(RELEASES_API(), timeout) : _get_json(RELEASES_API(), timeout);
    if (!answer)
        return std::nullopt;
    return parse_release(*answer, current);
}

std::string _escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

std::pair<std::string, long long> summary_lines(const std::string& notes, long long limit) {
    static const QRegularExpression item(R"(^\s*[-*+]\s+(.*)$)",
                                         QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression structure(R"(^\s*(?:#{1,6}\s|```|>|---|===|\|))",
                                              QRegularExpression::UseUnicodePropertiesOption);
    // A release body's lines end at CR LF, LF, CR, a vertical tab, a form feed, the separators
    // 0x1C-0x1E, NEL and the Unicode line and paragraph separators.
    static const QRegularExpression breaks("\r\n|[\n\r\x0b\x0c\x1c\x1d\x1e\u0085\u2028\u2029]");
    const QString text = QString::fromStdString(notes);
    QStringList lines = text.split(breaks);
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();

    std::vector<QString> entries;
    std::optional<QStringList> current;
    for (const QString& raw : lines) {
        QString line = raw;
        while (!line.isEmpty() && line.back().isSpace())
            line.chop(1);
        if (line.trimmed().isEmpty() || structure.match(line).hasMatch()) {
            current.reset();
            continue;
        }
        if (auto m = item.match(line); m.hasMatch()) {
            current = QStringList{m.captured(1).trimmed()};
            entries.push_back(current->front());
            continue;
        }
        if (current) {
            current->append(line.trimmed());
            entries.back() = current->join(' ');
        }
    }
    if (entries.empty()) {
        QString paragraph = text.trimmed();
        if (auto cut = paragraph.indexOf("\n\n"); cut >= 0)
            paragraph = paragraph.left(cut);
        paragraph = paragraph.trimmed();
        return {paragraph.isEmpty() ? std::string() : _escape(paragraph.toStdString()), 0};
    }
    QStringList shown;
    const long long take =
        std::max(0LL, std::min<long long>(limit, static_cast<long long>(entries.size())));
    for (long long i = 0; i < take; ++i)
        shown << "- " + entries[static_cast<size_t>(i)];
    const long long left = static_cast<long long>(entries.size()) - limit;
    return {_escape(shown.join('\n').toStdString()), left < 0 ? 0 : left};
}

} // namespace orthavel::updater
