// The About window: what the program is and who made it, one scrolling page with the update
// block and a footer that carries every button. Its colours come from the system palette
// (so a dark theme reads too); only the drawn glyphs keep fixed colours.
#pragma once

#include <QDialog>
#include <QPalette>
#include <QPixmap>
#include <QString>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orthavel/core/settings/i18n.h"

class QFrame;
class QHBoxLayout;
class QIcon;
class QLabel;
class QLayout;
class QPushButton;
class QTextBrowser;
class QUrl;
class QVBoxLayout;
class QWidget;

namespace orthavel::qt_about {

inline constexpr std::array<const char*, 4> PHOTO_NAMES = {"author.jpg", "author.jpeg",
                                                           "author.png", "author.webp"};
inline constexpr int ICON_SIZE = 84;
inline constexpr int PHOTO_SIZE = 84;
inline constexpr int GLYPH_SIZE = 22;
// The window's own colours; ACCENT is not the glyph unit's accent.
inline constexpr char LINKEDIN[] = "#0a66c2";
inline constexpr char ACCENT[] = "#2f6fb5";

inline constexpr char PILL_STYLE[] =
    "QLabel { background: palette(alternate-base); border: 1px solid palette(mid); "
    "border-radius: 9px; padding: 1px 9px; }";
inline constexpr char FACTS_STYLE[] =
    "QFrame#factsFrame { border: 1px solid palette(mid); border-radius: 8px; }";
inline constexpr char SEPARATOR_STYLE[] = "background: palette(mid); border: none;";

// The profile button's sheet in `colour`; the hover tint is fixed text, whatever the colour.
QString _profile_style(const QString& colour = LINKEDIN);

// What the update block shows; the main window builds a new one after every check.
struct UpdateState {
    std::string status = {};
    std::string notes = {}; // Markdown
    std::string more_text = {};
    std::string more_url = {};
    bool available = false;
};

class AboutDialog : public QDialog {
    Q_OBJECT

public:
    AboutDialog(i18n::Translator tr, std::string version, std::optional<UpdateState> update = {},
                std::function<void()> on_check = {}, std::function<void()> on_download = {},
                QWidget* parent = nullptr);

    // Replaces the whole update block and makes the check button usable again; an open window
    // grows to hold what came, as far as the screen has room.
    void set_update(const UpdateState& state);
    // Sets the height from the laid-out content, measured before the window is shown.
    void fit_to_content();

    QTextBrowser* update_notes = nullptr;
    QLabel* update_more = nullptr;
    QLabel* version_label = nullptr;
    QLabel* update_status = nullptr;
    QPushButton* check_btn = nullptr;
    QPushButton* download_btn = nullptr;

private:
    QString _t(const std::string& key, const i18n::Values& values = {}) const;

    void _build();
    QHBoxLayout* _header();
    QLabel* _version_pill();
    QLabel* _section_title();
    QVBoxLayout* _features();
    QFrame* _facts();
    QLabel* _count_badge(int count);
    QHBoxLayout* _author();
    QLayout* _contacts();
    QLabel* _link_label(const QString& text, const QString& url);
    QString _initials() const;
    QPushButton* _linkedin_button();
    QIcon _linkedin_mark();
    void _open_linkedin();
    QVBoxLayout* _footer();
    // The page's height at the window's width, and the room the screen gives (none without a
    // screen).
    int _content_height() const;
    static std::optional<int> _room();
    void _check_clicked();
    void _download_clicked();
    void _notes_link(const QUrl& url);

    i18n::Translator _tr;
    std::string _version;
    std::function<void()> _on_check;
    std::function<void()> _on_download;
    UpdateState _update;
    QWidget* _page = nullptr;
};

// A label of the page: point size in whole points (9.5 gives 9), DemiBold when bold, the
// quiet text colour when muted.
QLabel* _label(const QString& text = {}, double size = 10.0, bool bold = false, bool muted = false,
               bool wrap = false, QWidget* parent = nullptr);
// The palette's text colour at 62 per cent: some palettes' middle tone equals the background.
QColor _muted_colour(const QPalette& palette);
QFrame* _separator(QWidget* parent = nullptr);

// The window height for a content height and the room the screen gives (none without a
// screen): the content plus 24, capped by the room, never below 440.
int _fit_height(int content, std::optional<int> room);

// Letters standing in for a portrait: the first code point of the first two words, in
// capitals with the full case mapping ("ßen müller" gives "SSM").
QString _initials_of(std::string_view name);

// Where the portrait is looked for, in order: the bundle's orthavel/assets and assets, then
// the assets directory beside the units.
std::vector<std::filesystem::path> _photo_dirs();
// The first name of PHOTO_NAMES that is a regular file in the directory (links followed).
std::optional<std::filesystem::path> _photo_in(const std::filesystem::path& directory);
std::optional<std::filesystem::path> _photo_path();
// The photograph cut to a size x size disc; none when it does not decode.
std::optional<QPixmap> _photo_pixmap(const std::filesystem::path& path, int size);
// A quiet disc in the palette's colours with the initials on it.
QPixmap _initials_pixmap(const QString& initials, int size, const QPalette& palette);

} // namespace orthavel::qt_about
