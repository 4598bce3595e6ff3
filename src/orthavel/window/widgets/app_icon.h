// The application icon, painted by code at any size, and the icon files made from it for
// packaging. The picture is drawn into a QImage so it needs no GUI application object; only
// _render and qicon make pixmaps.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace orthavel::app_icon {

inline constexpr std::array<int, 7> ICON_SIZES = {16, 24, 32, 48, 64, 128, 256};
inline constexpr int APPIMAGE_ICON_SIZE = 256;
// Colours of the rounded square, the waveform bars and the microphone outline.
inline constexpr char NAVY_[] = "#0b1c33";
inline constexpr char WAVE_[] = "#1e5aa8";
inline constexpr char GLYPH_[] = "#ffffff";

// The process's taskbar identity: NAME + "." + NAME + ".0".
const std::string& APP_USER_MODEL_ID();

// The picture at size x size pixels (ARGB32, transparent outside the square).
QImage _paint(int size);
// The picture as a pixmap; only while a GUI application object exists.
QPixmap _render(int size);
// One pixmap per size of ICON_SIZES; the same object at every call. The pictures are painted on
// a worker from the first call on; a picture asked for before they are there is painted at once.
const QIcon& qicon();
// Makes qicon() the application's window icon once its pictures are there and a first window
// has been drawn: no window waits for them, and one shown before has no icon until then.
void give_application_icon(QApplication& app);

// Declares the taskbar identity (Windows). Elsewhere it does nothing and returns false.
bool set_app_user_model_id(const std::string& app_id = APP_USER_MODEL_ID());

// ICON_SIZES as a list, the default of the ICO operations.
inline std::vector<int> default_sizes() {
    return {ICON_SIZES.begin(), ICON_SIZES.end()};
}

// A complete PNG file of the picture; std::runtime_error when it cannot be encoded.
QByteArray _png(int size);
// An ICO file of PNG images, one per distinct size, in ascending order.
QByteArray ico_bytes(const std::vector<int>& sizes = default_sizes());
// Write the files, creating missing parent directories; system errors reach the caller.
std::filesystem::path write_ico(const std::filesystem::path& path,
                                const std::vector<int>& sizes = default_sizes());
std::filesystem::path write_png(const std::filesystem::path& path, int size = APPIMAGE_ICON_SIZE);

} // namespace orthavel::app_icon
