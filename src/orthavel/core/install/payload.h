// Installer payload: the preset and one speech model that an installer places beside the
// program, unpacked into the data directory, recorded in a manifest and removed on uninstall.
// Every installer event is printed and appended to install.log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orthavel::zipnames {
class ZipReader;
struct ZipEntry;
} // namespace orthavel::zipnames

namespace orthavel::payload {

// File name of the payload archive and the product's name, from the identity file.
const std::string& PAYLOAD_NAME();
const std::string& NAME();
inline constexpr std::string_view INSTALLER_CONFIG_NAME = "install-config.json";
inline constexpr std::string_view LOG_NAME = "install.log";
inline constexpr std::string_view MANIFEST_NAME = "payload-manifest.json";
inline constexpr std::size_t CHUNK = 1048576;

// What one extraction did: files written, whether every file entry is on disk as the archive
// holds it, and the names (archive order) of the entries that are.
struct _Extracted {
    int written = 0;
    bool complete = true;
    std::vector<std::string> names;

    bool operator==(const _Extracted&) const = default;
};

// ---- Location and install log ----------------------------------------------------------

// Full path of the running executable (links resolved); empty when it cannot be told.
std::filesystem::path executable_path();
// Test hook: the directory taken as that of the running executable (no value: the real one).
void _set_program_dir_for_tests(std::optional<std::filesystem::path> dir);

// The data directory, where the payload is unpacked.
std::filesystem::path installer_target();
// Install directories named by this product's Windows Uninstall entries; empty elsewhere.
std::vector<std::filesystem::path> install_locations();
bool _is_our_display_name(std::string_view display);
std::vector<std::filesystem::path> _candidates();
std::optional<std::filesystem::path> payload_zip();

// Prints the text and a line break; never fails.
void _say(std::string_view text);
// Prints the text and, in an installed program, appends it time-stamped to install.log beside
// the archive and in the data directory; never fails.
void _note(std::string_view text,
           const std::optional<std::filesystem::path>& archive = std::nullopt);
bool _is_unsafe(std::string_view name);

// ---- Unpacking -------------------------------------------------------------------------

// Unpacks the archive (default: the one payload_zip finds) into dest_root (default: the data
// directory). The report, printed and logged here as well, or no value.
std::optional<std::string>
unpack_payload(const std::optional<std::filesystem::path>& dest_root = std::nullopt,
               const std::optional<std::filesystem::path>& zip_path = std::nullopt);
// Throws zipnames::BadZipFile for a damaged archive and std::filesystem::filesystem_error.
_Extracted _extract_into(const std::filesystem::path& archive,
                         const std::filesystem::path& dest_root);
bool _same_entry(const std::filesystem::path& path, zipnames::ZipReader& zf,
                 const zipnames::ZipEntry& info, std::size_t chunk = CHUNK);
bool _remove(const std::filesystem::path& archive);
std::string _report(const std::filesystem::path& archive, const _Extracted& result,
                    const std::filesystem::path& used, std::string_view tail);

// ---- Previous models and the manifest --------------------------------------------------

std::set<std::string> _model_dirs_in(const std::vector<std::string>& names);
std::vector<std::string> _read_manifest(const std::filesystem::path& root);
// The manifest text exactly as it is written.
std::string _manifest_text(std::vector<std::string> names);
void _write_manifest(const std::filesystem::path& root, const std::vector<std::string>& names);
std::vector<std::filesystem::path> _stale_models(const std::filesystem::path& root,
                                                 const std::set<std::string>& current,
                                                 bool installer_owns);
void _remove_previous_models(const std::filesystem::path& root,
                             const std::vector<std::string>& names,
                             const std::optional<std::filesystem::path>& archive,
                             bool installer_owns);
bool _is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// ---- Removal ---------------------------------------------------------------------------

// The directory of the running executable, links resolved.
std::filesystem::path install_root();
// Deletes what the manifest in root (default: install_root) lists, then the manifest and the
// install log, and prunes the directories left empty. The report, or no value without a
// usable manifest. Prints nothing but failed deletions.
std::optional<std::string>
remove_installed_payload(const std::optional<std::filesystem::path>& root = std::nullopt);
void _prune_empty_dirs(const std::filesystem::path& root,
                       const std::set<std::filesystem::path>& inside);

} // namespace orthavel::payload
