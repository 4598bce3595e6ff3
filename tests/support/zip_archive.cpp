/*
 * Writes a list of members into a new ZIP archive through libzip, replacing a file already at the
 * path. Members are only registered in the loop; the archive is written by zip_close, and each
 * failure after opening discards the handle before throwing.
 */
#include "support/zip_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>

namespace fs = std::filesystem;

namespace orthavel::testkit {

fs::path make_zip(const fs::path& path, const std::vector<ZipMember>& members) {
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za)
        throw std::runtime_error("zip_open failed: " + path.string());
    for (const auto& m : members) {
        zip_int64_t idx;
        if (m.dir) {
            // libzip appends the slash itself, so "docs/" is passed as "docs". The name must not
            // be empty.
            idx = zip_dir_add(za, m.name.substr(0, m.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The members outlive zip_close, which is when libzip reads the buffers.
            zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
            idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (idx < 0) {
                // Only a successful zip_file_add takes over the source; after a failure it still
                // belongs to this function.
                zip_source_free(src);
            } else {
                const auto at = static_cast<zip_uint64_t>(idx);
                if (m.stored)
                    zip_set_file_compression(za, at, ZIP_CM_STORE, 0);
                // Unix keeps the file mode in the upper 16 bits of the attributes, hence the
                // shift.
                if (m.symlink)
                    zip_file_set_external_attributes(
                        za, at, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
            }
        }
        if (idx < 0) {
            zip_discard(za);
            throw std::runtime_error("zip add failed: " + m.name);
        }
    }
    if (zip_close(za) != 0) {
        // A failed zip_close leaves the archive open, so it still has to be released.
        zip_discard(za);
        throw std::runtime_error("zip_close failed: " + path.string());
    }
    return path;
}

} // namespace orthavel::testkit
