// What the toolkit says on its own: its translations (the file dialog, the buttons of
// questions, the colour and font choosers) in the interface language, and which of its
// warnings reach standard error; what it reads ahead, and its shared pool of workers.
#pragma once

#include <QString>
#include <QThreadPool>

#include <exception>
#include <future>
#include <memory>
#include <string>

namespace orthavel::qt_toolkit {

// The toolkit's catalogue of a dictionary code ("zh" reads the simplified Chinese one), or an
// empty name when the toolkit ships none for it.
QString catalogue_name(const std::string& lang);

// Installs the toolkit's own translation for the interface language in place of the one
// installed before (none is left when the toolkit has none for that language), and makes the
// language's locale the application's default (follow_locale); whether a translation is
// installed now. Needs the application object.
bool use_language(const std::string& lang);

// Makes the locale of a dictionary code the application's default, so that what the toolkit
// takes from the locale (the type of a file in a file dialog, say) is in that language, and
// gives the toolkit, from the dictionaries, the few texts of its own that its catalogues leave
// untranslated (the type of a folder); a code the toolkit has no locale for changes nothing.
// Needs the application object.
void follow_locale(const std::string& lang);

// The language whose toolkit translation is installed, or empty.
std::string current_language();

// Drops the toolkit's "OpenType support missing" warnings, which name a font lacking a script
// and nothing a user can act on; every other message goes on as before. Once per process.
void quiet_font_warnings();

// Reads on workers, as soon as the application object exists, what the toolkit otherwise reads
// on the window's thread just before the first frame: the system's font list, every one of its
// image plugins (loaded at the first picture it reads or writes), and the session bus the
// first menu bar asks. Once per process.
void read_ahead();

// Runs `work` as a task of the toolkit's shared pool (it queues what it cannot start yet); the
// future gives its result or its exception. A picture painted on a thread of its own hands each
// large fill to that pool in parts, where the window's own fills then wait behind them; painted in
// the pool, it fills them itself.
template <class Work> auto in_pool(Work work) -> std::future<decltype(work())> {
    using Result = decltype(work());
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> result = promise->get_future();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
        try {
            promise->set_value(work());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return result;
}

} // namespace orthavel::qt_toolkit
