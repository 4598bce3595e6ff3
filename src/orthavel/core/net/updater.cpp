/*
 * Finds out whether a newer release is published and describes it as a Release. fetch_latest asks
 * for the latest release, either through a getter it is given or through _get_json, which runs the
 * GET in a separate process or here, sorts out the HTTP status and has _read_answer parse the
 * body. parse_release then compares the tag with the running version and lets pick_asset look for
 * the archive's link. A failed check leaves as an UpdateError, while an empty optional means there
 * is nothing to offer. is_due and summary_lines stand apart from that path: one paces the checks,
 * the other shortens the notes.
 */
#include "orthavel/core/net/updater.h"
#include "orthavel/core/net/updater_parts.h"

#include "orthavel/core/net/curl_lib.h"
#include "orthavel/core/platform/apart.h"
#include "orthavel/core/platform/brand.h"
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
    // An unsigned number too large for long long wraps to another value, but never to zero, so the
    // answer stays right.
    if (v.is_number_integer() || v.is_number_unsigned())
        return v.get<long long>() != 0;
    if (v.is_number_float())
        return v.get<double>() != 0.0;
    if (v.is_string())
        return !v.get<std::string>().empty();
    // What is left here is an array or an object, for which empty() means no elements.
    return !v.empty();
}

// The text form of a JSON value, as the release service's values are turned into text.
std::string text_of(const nlohmann::json& v) {
    // dump() would put quotes around a string and escape its contents, so strings are returned
    // directly; a number such as 12 goes through dump() and becomes "12".
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_boolean())
        return v.get<bool>() ? "True" : "False";
    return v.dump();
}

// The value of a key as text, empty when absent or not truthy.
std::string field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    // find() on a JSON value that is not an object gives end(), so such a value yields an empty
    // text instead of an exception.
    if (it == obj.end() || !truthy(*it))
        return {};
    return text_of(*it);
}

// Looks at the scheme alone, in any letter case; the rest of the address is not examined.
bool is_https(const std::string& url) {
    return QString::fromStdString(url).startsWith("https:", Qt::CaseInsensitive);
}

std::string drop_v(const std::string& s) {
    // rfind with position 0 tests the first character without searching further. One lower-case
    // "v" goes: "v1.2.0" becomes "1.2.0", while "V1.2.0" stays as it is.
    return s.rfind('v', 0) == 0 ? s.substr(1) : s;
}

// Relies on parts without leading zeros, as digits_value makes them: the longer number is then the
// larger one, and numbers of equal length compare correctly as text. So 1.9.0 is less than 1.10.0,
// because "9" is shorter than "10".
bool version_less(const Version& a, const Version& b) {
    for (size_t i = 0; i < 3; ++i) {
        if (a[i].size() != b[i].size())
            return a[i].size() < b[i].size();
        if (a[i] != b[i])
            return a[i] < b[i];
    }
    return false;
}

// The pattern's \d also matches digits of other scripts, so digits are turned into ASCII by value.
// Leading zeros are dropped for version_less: "007" gives "7" and "000" gives "0".
std::string digits_value(const QString& digits) {
    std::string out;
    for (QChar c : digits)
        out += static_cast<char>('0' + c.digitValue());
    const size_t nz = out.find_first_not_of('0');
    return nz == std::string::npos ? "0" : out.substr(nz);
}

} // namespace

const std::string& RELEASES_PAGE() {
    static const std::string v = brand::PUBLIC_REPO_URL() + "/releases/latest";
    return v;
}
// Built anew on every call, unlike the cached texts around it, so a change of the environment
// variable takes effect at the next check. Trailing slashes are cut because the path added below
// starts with one.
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
const std::string& CURRENT_VERSION() {
    static const std::string v = brand::VERSION();
    return v;
}

// Returns a reference into this Release, so it must not outlive the object. An empty link counts
// as no link.
const std::string& Release::asset_url() const {
    return download_url && !download_url->empty() ? *download_url : url;
}

Version parse_version(const std::optional<std::string>& text) {
    // Anchored at the start: the first number in the text must itself be followed by a dot and
    // another number. "v1.2" gives 1, 2, 0 and "1.2.3-rc1" gives 1, 2, 3, while "v7" and
    // "build2-1.3" do not match.
    static const QRegularExpression re(R"(^[^0-9]*(\d+)\.(\d+)(?:\.(\d+))?)",
                                       QRegularExpression::UseUnicodePropertiesOption);
    const QString t = QString::fromStdString(text.value_or("")).trimmed();
    const auto m = re.match(t);
    // Zeros are not greater than any version, so a tag that cannot be read is never reported as
    // newer.
    if (!m.hasMatch())
        return {"0", "0", "0"};
    // The length of the third group is 0 when the text has no patch number, which then counts as
    // 0.
    return {digits_value(m.captured(1)), digits_value(m.captured(2)),
            m.capturedLength(3) ? digits_value(m.captured(3)) : std::string("0")};
}

// The arguments are swapped to ask whether current is less than candidate; equal versions are not
// newer.
bool is_newer(const std::string& candidate, const std::string& current) {
    return version_less(parse_version(current), parse_version(candidate));
}

std::optional<std::string> pick_asset(const nlohmann::json& assets,
                                      const std::optional<std::string>& version) {
    // The version is searched for without its "v", so an archive's name may carry the number with
    // or without that letter.
    const std::string plain = drop_v(std::string(utf8text::strip(version.value_or(""))));
    if (plain.empty() || !truthy(assets))
        return std::nullopt;
    // An absent or empty list has already returned above as "no archive". A number or true in its
    // place is reported as a malformed answer.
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
        // An occurrence with a wrong neighbour does not rule the name out: the search goes on one
        // character further, as the version may stand again later in the name.
        for (size_t pos = name.find(plain); pos != std::string::npos && !match;
             pos = name.find(plain, pos + 1)) {
            const bool before = pos == 0 || boundary_ok(name, pos - 1);
            const size_t end = pos + plain.size();
            const bool after = end >= name.size() || boundary_ok(name, end);
            match = before && after;
        }
        if (!match)
            continue;
        // The first archive whose name matches decides. If its link is absent or not https, the
        // search ends without a link and later entries are not tried.
        const std::string url = field(entry, "browser_download_url");
        // Links come from the network: only https ones are handed on.
        if (url.empty() || !is_https(url))
            return std::nullopt;
        return url;
    }
    return std::nullopt;
}

// Gives no value when the payload is not an object, has neither a tag nor a name, or is not newer
// than current. A malformed asset list still throws, through pick_asset.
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
    // The page address comes from the network too, so one that is not https is replaced by the
    // program's own releases page.
    r.url = page.empty() || !is_https(page) ? RELEASES_PAGE() : page;
    r.notes = std::string(utf8text::strip(field(payload, "body")));
    auto assets = payload.find("assets");
    // A missing list is passed as JSON null, which pick_asset takes for no archive. The release is
    // still returned then, and asset_url falls back to the page.
    r.download_url = pick_asset(assets == payload.end() ? nlohmann::json() : *assets, r.version);
    return r;
}

// Both times are seconds since the system clock's epoch. A missing or zero last check counts as
// never checked; otherwise the check is due from exactly 86400 seconds after the last one.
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

// The GET made in a short-lived process of the program (apart.h): the TLS stack stays loaded
// once a process used it, and a window asks once a day. Made here when no such process answers.
Exchange exchange(const std::string& url, double timeout, const std::string& ca_file) {
    // Rounded up, so a tiny positive limit does not become 0, which the job would refuse.
    const long long timeout_ms = static_cast<long long>(std::ceil(timeout * 1000));
    // The words stand in the order of _get_here's parameters. The process gets far longer than the
    // transfer's own limit, because that limit applies to connecting and to each wait for data,
    // not to the whole GET: 8 seconds become 8000 ms for the transfer and 34000 ms for the
    // process.
    const auto text = apart::run(
        GET_JOB, {url, std::to_string(timeout_ms), ca_file},
        std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout * 3000)) + 10000));
    // A failure reported by the job is thrown by _exchange_of and passes through, so the request
    // is not repeated for it. The GET is made here when no text came back or the text could not be
    // read.
    if (text)
        if (std::optional<Exchange> got = _exchange_of(*text))
            return *got;
    return _exchange_here(url, timeout, ca_file);
}

} // namespace

std::optional<nlohmann::json> _get_json(const std::string& url, double timeout,
                                        const std::string& ca_file) {
    const Exchange got = exchange(url, timeout, ca_file);
    // Redirects have been followed by now, so this is the status of the last response. 404 means
    // that nothing is published, which is not a failure.
    if (got.status == 404)
        return std::nullopt;
    // The message is the same for both codes; the cause tells them apart, as a 403 counts as the
    // request limit when the response's headers said so.
    if (got.status == 403 || got.status == 429)
        throw UpdateError("GitHub временно не отвечает (лимит запросов)",
                          curl_lib::cause_of_status(got.status, got.limited));
    if (got.status != 200)
        throw UpdateError("GitHub ответил кодом " + std::to_string(got.status),
                          curl_lib::cause_of_status(got.status));
    // Used for the error message alone; the type does not decide whether the body is parsed.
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

// A getter that is passed in replaces the network completely, status handling included. An empty
// result covers both "nothing published" and "nothing newer"; callers cannot tell the two apart.
std::optional<Release> fetch_latest(const std::string& current, double timeout,
                                    const JsonGetter& get_json) {
    const auto answer =
        get_json ? get_json(RELEASES_API(), timeout) : _get_json(RELEASES_API(), timeout);
    if (!answer)
        return std::nullopt;
    return parse_release(*answer, current);
}

// One pass over the input, so the ampersands it writes are not escaped a second time. Quotes stay
// as they are, which suits text between tags but not attribute values.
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
    // The pieces of the bullet still being read; no value means that plain lines belong to no
    // bullet and are skipped.
    std::optional<QStringList> current;
    for (const QString& raw : lines) {
        QString line = raw;
        while (!line.isEmpty() && line.back().isSpace())
            line.chop(1);
        // A blank line, heading, code fence, quote, rule or table row ends the bullet, so text
        // after it is not joined to it.
        if (line.trimmed().isEmpty() || structure.match(line).hasMatch()) {
            current.reset();
            continue;
        }
        // Leading spaces are allowed, so a nested bullet becomes an entry of its own.
        if (auto m = item.match(line); m.hasMatch()) {
            current = QStringList{m.captured(1).trimmed()};
            entries.push_back(current->front());
            continue;
        }
        // A wrapped line continues the last entry: "- Fix the" followed by "  crash" gives "Fix
        // the crash".
        if (current) {
            current->append(line.trimmed());
            entries.back() = current->join(' ');
        }
    }
    // Notes without bullets are summed up by their first paragraph, whatever the limit, and
    // nothing is counted as left out.
    if (entries.empty()) {
        QString paragraph = text.trimmed();
        if (auto cut = paragraph.indexOf("\n\n"); cut >= 0)
            paragraph = paragraph.left(cut);
        paragraph = paragraph.trimmed();
        return {paragraph.isEmpty() ? std::string() : _escape(paragraph.toStdString()), 0};
    }
    QStringList shown;
    // With 6 entries and a limit of 4, four are shown and 2 are left; with 3 entries, three are
    // shown and the difference of -1 is returned as 0.
    const long long take =
        std::max(0LL, std::min<long long>(limit, static_cast<long long>(entries.size())));
    for (long long i = 0; i < take; ++i)
        shown << "- " + entries[static_cast<size_t>(i)];
    const long long left = static_cast<long long>(entries.size()) - limit;
    return {_escape(shown.join('\n').toStdString()), left < 0 ? 0 : left};
}

} // namespace orthavel::updater
