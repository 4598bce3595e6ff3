// Installed models: validation of a model folder, sizes, the list of installed models and
// deletion.
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/models_parts.h"

#include "orthavel/core/text/utf8text.h"

#include <unicode/unistr.h>

#include <cstdint>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::models {

// ---- Installed models ------------------------------------------------------------------

namespace {

// Decides whether a folder on disk holds a complete model, measures folders, lists what is
// installed per language and deletes a model. A check starts in validate_model_dir, goes through
// _has_part, which walks a pattern one path level at a time, and ends in match_at, where fold
// settles letter case for each comparison. The two listing functions clear stale unpackings from
// the model directories before they look for models there. Sizes are whole mebibytes, and the size
// functions return 0 for most failures as well as for less than one mebibyte.
char32_t fold(char32_t c) {
    if (!utf8text::names_ignore_case())
        return c;
    // The first code point of the full folding ("ß" folds to "ss").
    icu::UnicodeString one(static_cast<UChar32>(c));
    // One code point comes back for one code point given, which lets match_at move through pattern
    // and name in step.
    return static_cast<char32_t>(one.foldCase().char32At(0));
}

// Succeeds only when pattern and name run out together, so it matches whole names and never a part
// of one. Only "*" recurses; every other element takes exactly one code point of the name.
bool match_at(const std::u32string& p, size_t pi, const std::u32string& n, size_t ni) {
    while (pi < p.size()) {
        const char32_t c = p[pi];
        if (c == U'*') {
            // A run of stars means the same as one, and skipping it here saves a level of
            // recursion for each extra star.
            while (pi < p.size() && p[pi] == U'*')
                ++pi;
            if (pi == p.size())
                return true;
            // The bound includes n.size() so that the star may also swallow the whole rest. With
            // "a*c" and "abbc", the tries at 1 and 2 fail on "b" and the try at 3 succeeds.
            for (size_t k = ni; k <= n.size(); ++k)
                if (match_at(p, pi, n, k))
                    return true;
            return false;
        }
        if (ni >= n.size())
            return false;
        if (c == U'?') {
            ++pi;
            ++ni;
            continue;
        }
        if (c == U'[') {
            size_t j = pi + 1;
            bool negate = false;
            if (j < p.size() && p[j] == U'!') {
                negate = true;
                ++j;
            }
            size_t close = j;
            // A "]" directly after the opening (or after "!") is a member of the set, not its end:
            // "[]]" matches a single "]".
            if (close < p.size() && p[close] == U']')
                ++close;
            while (close < p.size() && p[close] != U']')
                ++close;
            if (close >= p.size()) {
                // No closing bracket: a plain "[".
                if (fold(n[ni]) != fold(U'['))
                    return false;
                ++pi;
                ++ni;
                continue;
            }
            bool hit = false;
            const char32_t ch = fold(n[ni]);
            for (size_t k = j; k < close; ++k) {
                // A range needs a character on both sides of "-" inside the set. In "[a-c]" the
                // test is 3 < 4 and a range is read; in "[a-]" it is 3 < 3, so "a" and "-" are
                // taken literally.
                if (k + 2 < close && p[k + 1] == U'-') {
                    if (fold(p[k]) <= ch && ch <= fold(p[k + 2]))
                        hit = true;
                    k += 2;
                } else if (fold(p[k]) == ch) {
                    hit = true;
                }
            }
            // A plain set fails without a hit and a negated one fails with a hit; both cases are
            // the two flags being equal.
            if (hit == negate)
                return false;
            pi = close + 1;
            ++ni;
            continue;
        }
        if (fold(c) != fold(n[ni]))
            return false;
        ++pi;
        ++ni;
    }
    // Name characters left over after the pattern has ended mean no match.
    return ni == n.size();
}

constexpr std::int64_t MIB = 1048576;

std::string normal_text(const fs::path& p) {
    // The platform's plain form: doubled separators and "." parts dropped, ".." kept.
    fs::path out = p.root_path();
    // Path iteration already merges repeated separators; the test also drops the empty part that a
    // trailing separator yields. "models//./a/../b" becomes the parts models, a, .., b.
    for (const auto& part : p.relative_path())
        if (!part.empty() && part != ".")
            out /= part;
    if (out.empty())
        out = ".";
    return utf8text::from_path(out);
}

} // namespace

bool _wildcard_match(std::string_view pattern, std::string_view name) {
    return match_at(utf8text::code_points(pattern), 0, utf8text::code_points(name), 0);
}

// A part without wildcards is looked up directly, and that lookup may throw on a file system
// error. In a pattern search, a directory that cannot be read simply contributes no matches.
bool _has_part(const fs::path& model_dir, const std::string& part) {
    if (part.find_first_of("*?[") == std::string::npos)
        return fs::exists(model_dir / utf8text::to_path(part));
    std::vector<std::string> levels;
    for (size_t start = 0;;) {
        const size_t end = part.find('/', start);
        // Splits on "/", so "a/b*" gives "a" and "b*"; a pattern without a slash is a single
        // level.
        levels.push_back(
            part.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::vector<fs::path> current = {model_dir};
    for (size_t i = 0; i < levels.size(); ++i) {
        const bool last = i + 1 == levels.size();
        std::vector<fs::path> next;
        for (const auto& dir : current) {
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                if (!_wildcard_match(levels[i], utf8text::from_path(it->path().filename())))
                    continue;
                if (last)
                    return true;
                // Only directories can hold the next level, so matching files are dropped. A
                // failed query counts as not a directory.
                std::error_code dec;
                if (it->is_directory(dec))
                    next.push_back(it->path());
            }
        }
        current = std::move(next);
    }
    return false;
}

// Each part is judged on its own and is missing only if neither its modern nor its flat place has
// it. The modern name is the one reported, and an empty result means a complete model.
std::vector<std::string> validate_model_dir(const fs::path& model_dir) {
    std::vector<std::string> missing;
    for (const auto& [modern, flat] : REQUIRED_MODEL_PARTS)
        if (!_has_part(model_dir, modern) && !_has_part(model_dir, flat))
            missing.emplace_back(modern);
    return missing;
}

std::int64_t dir_size_mb(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec))
        return 0;
    std::uintmax_t total = 0;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec),
        end;
    if (ec)
        return 0;
    for (; it != end; it.increment(ec)) {
        if (ec)
            return 0;
        std::error_code sec;
        const auto st = fs::status(it->path(), sec);
        if (sec) {
            // A file that vanished after it was listed is left out of the sum, while other errors
            // void the whole result, so that a partial total is not passed off as the size.
            if (sec == std::errc::no_such_file_or_directory)
                continue;
            return 0;
        }
        if (!fs::is_regular_file(st))
            continue;
        const std::uintmax_t size = fs::file_size(it->path(), sec);
        if (sec) {
            if (sec == std::errc::no_such_file_or_directory)
                continue;
            return 0;
        }
        total += size;
    }
    // A failed increment can leave the iterator at the end, which closes the loop before its own
    // check runs; the error is then seen only here.
    if (ec)
        return 0;
    // Rounds down: 1572864 bytes give 1, and 1048575 bytes give 0.
    return static_cast<std::int64_t>(total / MIB);
}

// Climbs to the nearest existing ancestor, since space can be queried only for something that
// exists. If neither exists, the relative "models/new" goes to "models" and then to ".".
std::int64_t free_space_mb(const fs::path& path) {
    fs::path p = path;
    while (!fs::exists(p)) {
        fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
        // A root is its own parent, so without this test a missing root would loop forever.
        if (parent == p)
            break;
        p = parent;
    }
    std::error_code ec;
    const auto info = fs::space(p, ec);
    if (ec)
        return 0;
    return static_cast<std::int64_t>(info.available / MIB);
}

std::vector<std::string> installed_langs(const ModelDirs& model_dir) {
    // Folder names from all the directories are pooled here, so a model present in two of them
    // counts once. The result then follows the order of MODELS(), not of the disk.
    std::set<std::string> present;
    for (const auto& dir : _as_dirs(model_dir)) {
        if (!fs::is_directory(dir))
            continue;
        _remove_stale_unpackings(dir);
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = utf8text::from_path(entry.path().filename());
            if (!contains(name, "recasepunc") && _is_model_dir(entry.path()))
                present.insert(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& e : MODELS())
        if ((e.small && !e.small->empty() && present.count(*e.small)) ||
            (e.large && !e.large->empty() && present.count(*e.large)))
            out.push_back(e.lang);
    return out;
}

std::vector<InstalledModel> list_installed(const ModelDirs& model_dir) {
    const auto dirs = _as_dirs(model_dir);
    for (const auto& dir : dirs)
        if (std::error_code ec; fs::is_directory(dir, ec))
            _remove_stale_unpackings(dir);
    std::vector<InstalledModel> rows;
    for (const auto& code : known_langs()) {
        const ModelEntry* e = registry_entry(code);
        InstalledModel row;
        row.lang = code;
        // Each size gets its key first, so a row for a language with nothing installed still has
        // complete maps.
        for (const auto& s : SIZES()) {
            row.paths[s] = std::nullopt;
            row.sizes_mb[s] = 0;
        }
        for (const auto& s : SIZES()) {
            const auto& name = e->of(s);
            if (!name || name->empty())
                continue;
            for (const auto& dir : dirs) {
                const fs::path candidate = dir / utf8text::to_path(*name);
                if (!_is_model_dir(candidate))
                    continue;
                (s == "small" ? row.small : row.large) = *name;
                row.paths[s] = candidate;
                // With both sizes installed this keeps the one that comes later in SIZES(), while
                // size_mb adds up both.
                row.path = candidate;
                row.sizes_mb[s] = dir_size_mb(candidate);
                row.size_mb += row.sizes_mb[s];
                // The first directory holding a valid model of this size wins; copies in later
                // directories are neither shown nor counted.
                break;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::int64_t installed_size_mb(const ModelDirs& model_dir, const std::optional<std::string>& lang,
                               const std::optional<std::string>& size) {
    if (auto found = find_model(model_dir, lang, size))
        return dir_size_mb(*found);
    return 0;
}

// Unlike installed_size_mb, it returns nullopt when nothing is found, which keeps that case apart
// from a size of 0.
std::optional<std::int64_t> archive_size_mb(const std::optional<std::string>& lang,
                                            const std::optional<std::string>& size) {
    if (auto found = find_model(std::nullopt, lang, size))
        return dir_size_mb(*found);
    return std::nullopt;
}

std::int64_t delete_model(const fs::path& path) {
    // Both sides are made absolute and resolved before comparing, so a root spelled with ".." or
    // reached through a link is still recognised and refused.
    const fs::path target = fs::weakly_canonical(fs::absolute(path));
    for (const auto& root : model_dirs())
        if (fs::weakly_canonical(fs::absolute(root)) == target)
            throw std::invalid_argument("Нельзя удалить корневой каталог моделей");
    if (!_is_model_dir(path))
        throw std::invalid_argument("Это не каталог модели: " + normal_text(path));
    // Measured before the removal, because afterwards there is nothing left to measure.
    const std::int64_t size = dir_size_mb(path);
    std::error_code ec;
    // A link is not the model itself: it stays, and so does what it leads to.
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
        _remove_tree(path);
    return size;
}

} // namespace orthavel::models
