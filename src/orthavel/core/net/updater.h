// The check for a newer published release: it only finds a link, it never downloads.
#pragma once

#include "orthavel/core/text/errors.h"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace orthavel::updater {

// A failed check; the message is shown to the user as it is.
class UpdateError : public std::runtime_error, public errors::Error {
public:
    explicit UpdateError(const std::string& message,
                         errors::Cause cause = errors::Cause::net_failed)
        : std::runtime_error(message), errors::Error(cause) {}
    std::string_view kind() const noexcept override { return "UpdateError"; }
};

inline constexpr const char* API_HOST = "https://api.github.com";
// Environment variable that points the check at another host (its scheme and authority, e.g.
// "https://127.0.0.1:8443") in place of API_HOST; read at every check. Like model downloads,
// the check then trusts the authorities of the file named by ORTHAVEL_CA_BUNDLE.
inline constexpr const char* RELEASE_HOST_ENV = "ORTHAVEL_RELEASE_HOST";
inline constexpr double TIMEOUT = 8.0;
inline constexpr double CHECK_INTERVAL_S = 86400;

const std::string& RELEASES_PAGE();
std::string API_BASE();
std::string RELEASES_API();
const std::string& ISSUES_URL();
const std::string& USER_AGENT();
// The running version, read once from the identity file.
const std::string& CURRENT_VERSION();

struct Release {
    std::string version;
    std::string url = RELEASES_PAGE();
    std::string notes;
    std::optional<std::string> download_url;

    // Where the download button leads: the archive when known, else the release page.
    const std::string& asset_url() const;
    bool operator==(const Release&) const = default;
};

// Major, minor and patch of a version text; (0, 0, 0) when it has none. Numbers of any size
// are kept as digit strings without leading zeros, so comparisons never overflow.
using Version = std::array<std::string, 3>;
Version parse_version(const std::optional<std::string>& text);
bool is_newer(const std::string& candidate, const std::string& current = CURRENT_VERSION());
std::optional<std::string> pick_asset(const nlohmann::json& assets,
                                      const std::optional<std::string>& version);
std::optional<Release> parse_release(const nlohmann::json& payload,
                                     const std::string& current = CURRENT_VERSION());
bool is_due(std::optional<double> last_check, std::optional<double> now = std::nullopt);

// A JSON getter: address and time limit in, the answer (none for 404) out.
using JsonGetter = std::function<std::optional<nlohmann::json>(const std::string&, double)>;

// The HTTPS query, made in a short-lived process of the program (apart.h), else here; it
// blocks its thread for up to the time limit and more. `ca_file` replaces the system's
// certificate authorities; when it is empty, the file named by ORTHAVEL_CA_BUNDLE does, if set.
std::optional<nlohmann::json> _get_json(const std::string& url, double timeout,
                                        const std::string& ca_file = {});
// The GET of _get_json as the job of the program's process: the address, the time limit in
// whole milliseconds and the certificate file in, the answer (or the failure) as text out.
inline constexpr const char* GET_JOB = "release";
std::string _get_here(const std::string& url, const std::string& timeout_ms,
                      const std::string& ca_file);
// The answer's body as JSON; UpdateError naming the content type and the address when it is
// none (or nests too deep).
nlohmann::json _read_answer(const std::string& body, const std::string& content_type,
                            const std::string& url);

std::optional<Release> fetch_latest(const std::string& current = CURRENT_VERSION(),
                                    double timeout = TIMEOUT, const JsonGetter& get_json = {});

// Summary of release notes for the About window: the first `limit` changes as markdown
// bullets (HTML-escaped) and how many were left out.
std::pair<std::string, long long> summary_lines(const std::string& notes, long long limit = 4);
std::string _escape(const std::string& text);

} // namespace orthavel::updater
