#include "shell/gtk_file_dialogs.hpp"
#include "wirebench/desktop/file_dialog.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <deque>
#include <mutex>

namespace wb::desktop {
namespace {

// Answers each dialog with the next scripted answer, and keeps what it was asked.
class ScriptedDialogs final : public FileDialogProvider {
public:
    // Needs one answer for each dialog the test will open, in the order they are opened, since
    // each show takes the front one.
    explicit ScriptedDialogs(std::deque<DialogAnswer> answers) : answers_(std::move(answers)) {}
    void show(DialogRequest request, std::function<void(DialogAnswer)> done) override {
        DialogAnswer answer;
        {
            std::lock_guard lock(mutex_);
            requests.push_back(request);
            answer = answers_.front();
            answers_.pop_front();
        }
        // Called after the lock is released: if the callback led straight to another show, this
        // thread would lock the same non-recursive mutex twice.
        done(std::move(answer));
    }
    // The tests read this without the lock, which holds only once the task that opened the dialogs
    // has finished.
    std::vector<DialogRequest> requests;

private:
    std::mutex mutex_;
    std::deque<DialogAnswer> answers_;
};

// Holds every dialog open until the test answers it (two dialogs open at once).
class HeldDialogs final : public FileDialogProvider {
public:
    void show(DialogRequest request, std::function<void(DialogAnswer)> done) override {
        std::lock_guard lock(mutex);
        // Storing the callback instead of calling it leaves the dialog unanswered, so a second one
        // can be opened meanwhile.
        held.emplace_back(std::move(request), std::move(done));
        // Signals on exactly the second dialog, when both entries are stored, so the test can walk
        // the list without missing one.
        if (held.size() == 2) both_open.notify_one();
    }
    Notify both_open;
    std::mutex mutex;
    std::vector<std::pair<DialogRequest, std::function<void(DialogAnswer)>>> held;
};

using Paths = std::vector<std::filesystem::path>;

// Leaves no provider installed at the end instead of putting back an earlier one, so scopes must
// not be nested.
struct ProviderScope {
    explicit ProviderScope(std::shared_ptr<FileDialogProvider> p) { set_file_dialog_provider(std::move(p)); }
    ~ProviderScope() { set_file_dialog_provider(nullptr); }
};

TEST(ShellFileDialog, SaveAppliesDefaultExtensionOfFirstFilter) {
    struct Case {
        std::vector<std::string> extensions;
        const char* chosen;
        const char* expected;
    };
    // The extension is added only when the chosen name has none: "trace" becomes "trace.pcap",
    // while "trace.cap" stays although it does not match the filter. A two-part extension is
    // appended whole, and the dot in "dir.d" belongs to the directory, so "log" still gets ".txt".
    const Case cases[] = {
        {{"pcap"}, "/tmp/trace", "/tmp/trace.pcap"},
        {{"pcap"}, "/tmp/trace.cap", "/tmp/trace.cap"},
        {{"wirebench.json"}, "/tmp/plant", "/tmp/plant.wirebench.json"},
        {{"txt"}, "/tmp/dir.d/log", "/tmp/dir.d/log.txt"},
    };
    for (const auto& c : cases) {
        // A new provider for each case keeps the request count below at one.
        auto dialogs = std::make_shared<ScriptedDialogs>(std::deque<DialogAnswer>{Paths{c.chosen}});
        ProviderScope scope(dialogs);
        const auto path = testing::run_task(
            [&] { return save_file_dialog("Save capture", "Packet capture", c.extensions, "capture.pcap"); });
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(path->string(), c.expected);
        ASSERT_EQ(dialogs->requests.size(), 1u);
        EXPECT_EQ(dialogs->requests[0].kind, DialogKind::Save);
        EXPECT_EQ(dialogs->requests[0].suggested_name, "capture.pcap");
        EXPECT_EQ(dialogs->requests[0].title, "Save capture");
    }
}

TEST(ShellFileDialog, CancelFailureAndNoProviderGiveNoPath) {
    // An empty list stands for a cancelled dialog, an unexpected value for one that failed.
    const std::deque<DialogAnswer> answers = {Paths{}, std::unexpected(std::string("portal vanished")), Paths{}};
    auto dialogs = std::make_shared<ScriptedDialogs>(answers);
    ProviderScope scope(dialogs);
    const auto many = testing::run_task([] { return open_files_dialog("Select log files", "Log files", {"txt"}); });
    EXPECT_TRUE(many.empty());

    ::testing::internal::CaptureStderr();
    // The capture starts after the cancelled dialog, so the exact match below covers the failed
    // one alone. The caller gets no path in either case; the reason for a failure reaches only
    // stderr.
    const auto failed = testing::run_task([] { return open_file_dialog("Import snapshots", "JSON", {"json"}); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[wirebench] file dialog failed: portal vanished\n");
    EXPECT_FALSE(failed.has_value());

    set_file_dialog_provider(nullptr);  // the browser shell: every dialog is cancelled
    const auto none = testing::run_task([] { return open_file_dialog("Import snapshots", "JSON", {"json"}); });
    EXPECT_FALSE(none.has_value());
}

TEST(ShellFileDialog, OpenSeveralKeepsOrderAndFiltersKeepTheirOrder) {
    auto dialogs = std::make_shared<ScriptedDialogs>(
        std::deque<DialogAnswer>{Paths{"/b.log", "/a.txt"}, Paths{"/x.wirebench.json"}});
    ProviderScope scope(dialogs);
    const auto many =
        testing::run_task([] { return open_files_dialog("Select log files", "Log files", {"txt", "log", "xml"}); });
    // The answer is deliberately not in alphabetical order, so a sorted result would fail here.
    EXPECT_EQ(many, (Paths{"/b.log", "/a.txt"}));
    const auto one = testing::run_task([] {
        return open_file_dialog_with_filters("Load connection",
                                             {FileFilter{"WireBench Connection", {"wirebench.json"}},
                                              FileFilter{"JSON", {"json"}}});
    });
    EXPECT_EQ(one, std::filesystem::path("/x.wirebench.json"));
    ASSERT_EQ(dialogs->requests.size(), 2u);
    EXPECT_EQ(dialogs->requests[0].kind, DialogKind::OpenMany);
    const auto& filters = dialogs->requests[1].filters;
    ASSERT_EQ(filters.size(), 2u);
    // Each extension gets "*." in front, and several are joined with semicolons in the order
    // given.
    EXPECT_EQ(filter_patterns(filters[0]), "*.wirebench.json");
    EXPECT_EQ(filter_patterns(filters[1]), "*.json");
    EXPECT_EQ(filter_patterns(FileFilter{"PEM files", {"pem", "crt", "cer", "key"}}), "*.pem;*.crt;*.cer;*.key");
}

TEST(ShellFileDialog, TwoOpenDialogsEachGetTheirOwnAnswer) {
    auto dialogs = std::make_shared<HeldDialogs>();
    ProviderScope scope(dialogs);
    std::optional<std::filesystem::path> first, second;
    const bool done = testing::run_task_threads(
        [&]() -> Task<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto a = TaskHandle::spawn(ex, [&]() -> Task<void> {
                std::vector<std::string> extensions = {"pem"};
                first = co_await open_file_dialog("Select certificate or key", "PEM files", std::move(extensions));
            });
            auto b = TaskHandle::spawn(ex, [&]() -> Task<void> {
                std::vector<std::string> extensions = {"xml"};
                second = co_await open_file_dialog("Select import file", "Import files", std::move(extensions));
            });
            // Both dialogs are open before either is answered; they are answered in reverse.
            co_await dialogs->both_open.wait();
            // Each answer is built from the title of its own request, so the order in which the
            // two tasks opened their dialogs does not matter. "Select import file" is answered
            // with "/Select import file", and a swapped callback would put that path in the wrong
            // variable.
            for (auto it = dialogs->held.rbegin(); it != dialogs->held.rend(); ++it) {
                it->second(Paths{"/" + it->first.title});
            }
            // Both tasks write to first and second by reference, so they must be finished before
            // the results are compared.
            co_await a.join();
            co_await b.join();
        },
        2);
    ASSERT_TRUE(done);
    EXPECT_EQ(first, std::filesystem::path("/Select certificate or key"));
    EXPECT_EQ(second, std::filesystem::path("/Select import file"));
}

TEST(ShellFileDialog, PatternsIgnoreLetterCaseAndPathsBecomeText) {
    // Each letter becomes a bracket pair of both cases, which a case-sensitive glob matches either
    // way; digits and dots stay as they are, so "7z" gives "*.7[zZ]".
    EXPECT_EQ(case_free_pattern("TavSln"), "*.[tT][aA][vV][sS][lL][nN]");
    EXPECT_EQ(case_free_pattern("wirebench.json"), "*.[wW][iI][rR][eE][bB][eE][nN][cC][hH].[jJ][sS][oO][nN]");
    EXPECT_EQ(case_free_pattern("7z"), "*.7[zZ]");
    EXPECT_EQ(path_text("/data/\xF0\x9F\x94\xA7.json"), "/data/\xF0\x9F\x94\xA7.json");  // outside the BMP, intact
    // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, whose three bytes are EF BF BD.
    // The literals are split because "b" is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(path_text("/data/a\xFF" "b"), "/data/a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace wb::desktop
