// Connection files and file pickers through the dispatcher, with a scripted dialog provider in
// place of the native dialogs.

#include "commands/connection_files.hpp"
#include "commands/file_io.hpp"
#include "dispatcher_test_support.hpp"
#include "scripted_dialogs.hpp"

#include "wirebench/host/secrets.hpp"
#include "wirebench/testing/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace wb::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DesktopFixture;
using testing::DialogScope;
using testing::Paths;

// Binary mode keeps the bytes as given, which the cases with invalid UTF-8 rely on. An existing
// file is truncated first; the parent directory has to exist.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, so a check that some text is absent needs
// a second one showing that the content is there.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets the tests compare with an exact list.
    std::sort(out.begin(), out.end());
    return out;
}

// The request's filters as "name: ext ext; name: ext".
std::string filters_text(const DialogRequest& r) {
    // Two filters come out as "WireBench Connection: wirebench.json; JSON: json". The separator is
    // added before each filter but the first, so there is none at the end.
    std::string out;
    for (const auto& f : r.filters) {
        if (!out.empty()) out += "; ";
        out += f.name + ":";
        for (const auto& e : f.extensions) out += " " + e;
    }
    return out;
}

// ---- the pure parts ----------------------------------------------------------------------------

TEST(ConnectionFileNames, SuggestedNameReplacesReservedCharactersAndEndsInTheSuffixOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"Tank 1/2: level?", "Tank 1_2_ level_.wirebench.json"},
        {"Line 3.WIREBENCH.JSON", "Line 3.wirebench.json"},
        {"", ".wirebench.json"},
        {"a\"*/:<>?\\|b", "a_________b.wirebench.json"},
        {"tab\there", "tab\there.wirebench.json"},
        {"Pumpe Süd 😀", "Pumpe Süd 😀.wirebench.json"},
        {"plant.json", "plant.json.wirebench.json"},
    };
    // Each reserved character becomes one underscore: the slash, colon and question mark of "Tank
    // 1/2: level?" give "Tank 1_2_ level_". Tabs, umlauts and emoji stay. An existing suffix is
    // recognized in any letter case and written in lower case, while a plain .json is kept and the
    // suffix follows it.
    for (const auto& [name, expected] : cases) EXPECT_EQ(suggested_connection_file_name(name), expected) << name;
}

TEST(ConnectionFileNames, ChosenPathGetsTheSuffix) {
    const std::pair<std::string, std::string> cases[] = {
        {"/d/plant", "/d/plant.wirebench.json"},
        {"/d/plant.json", "/d/plant.wirebench.json"},
        {"/d/plant.JSON", "/d/plant.wirebench.json"},
        {"/d/plant.txt", "/d/plant.txt.wirebench.json"},
        {"/d/line.2.json", "/d/line.2.json.wirebench.json"},
        {"/d/Plant.WireBench.JSON", "/d/Plant.WireBench.JSON"},
        {"/d/x.d/plant", "/d/x.d/plant.wirebench.json"},
        {"/d/", "/d/"},
        {"/d/bad\xff", "/d/bad\xff"},
    };
    // A path that already ends in the suffix keeps its spelling. A plain .json gives way to the
    // suffix in /d/plant.json, but /d/line.2.json, whose stem has a dot of its own, keeps it and
    // gets the suffix added. A path without a file name and one with invalid UTF-8 come back
    // unchanged.
    for (const auto& [chosen, expected] : cases) EXPECT_EQ(ensure_connection_suffix(chosen).string(), expected) << chosen;
}

TEST(ConnectionFileNames, LeftOutMembersAreNamedByTheirPath) {
    host::Connection c;
    c.connection = {{"hostname", "plc"}, {"password", "pw"}, {"user", "u"}};
    c.settings = {{"apiToken", ""}, {"users", json::array({{{"name", "a"}, {"secret", "s"}}})}, {"tls", {{"privateKey", "k"}}}};
    // The function takes the record and its redacted copy and names members by dotted path, with
    // array positions in brackets. The JSON library keeps object keys sorted, so tls comes before
    // users although the settings above list them the other way round.
    const auto paths = left_out_secret_members(c, host::redact_secrets(c));
    // The empty token is not a secret that leaves; order is the record's.
    EXPECT_EQ(paths, (std::vector<std::string>{"connection.password", "settings.tls.privateKey", "settings.users[0].secret"}));
}

// ---- connection files through the dispatcher -----------------------------------------------------

struct FilesFixture : ::testing::Test {
    DesktopFixture f;
    // Must stay ahead of dialogs, whose initializer reads it: members are built in the order of
    // their declaration.
    DialogScope scope;
    std::shared_ptr<testing::ScriptedDialogs> dialogs = scope.dialogs;

    // A stored Modbus connection with a password in its transport and a key in its settings.
    json stored_with_secrets(const std::string& name) {
        // The record is created first and gets its secrets afterwards, through save_connection.
        // Reading it back means that the tests compare with what the store holds and not with
        // their own input.
        json record = f.ok("create_connection", {{"input", {{"name", name}, {"ioName", "Modbus"}, {"commType", "TcpClient"}}}});
        record["connection"]["password"] = "s3cret";
        record["settings"]["tls"] = {{"privateKey", "-----BEGIN KEY-----"}};
        EXPECT_EQ(f.ok("save_connection", {{"conn", record}}), nullptr);
        return f.ok("get_connection", {{"id", record["id"]}});
    }
    std::size_t stored_count() { return f.ok("list_connections").size(); }
};

// Follows one record through three stages: saved to a file, opened while the original is still
// stored, and opened again after the original is deleted. The file is the same in the last two, so
// the difference in the secrets comes from the store alone.
TEST_F(FilesFixture, SavedFileLeavesSecretsOutAndOpensWithTheStoredOnes) {
    const json original = stored_with_secrets("Tank 1/2");
    const fs::path out = f.dir() / "shared";
    fs::create_directories(out);

    // The scripted choice has no suffix, so the command has to add it: tank becomes
    // tank.wirebench.json, the path reported in the answer.
    dialogs->answer(Paths{out / "tank"});
    const json saved = f.ok("save_connection_to_file", {{"id", original["id"]}});
    const fs::path file = out / "tank.wirebench.json";
    EXPECT_EQ(saved, (json{{"saved", true}, {"path", file.string()}, {"secretsLeftOut", {"connection.password", "settings.tls.privateKey"}}}));
    ASSERT_EQ(dialogs->requests().size(), 1u);
    const DialogRequest asked = dialogs->requests()[0];
    EXPECT_EQ(asked.kind, DialogKind::Save);
    EXPECT_EQ(asked.title, "Save connection");
    EXPECT_EQ(filters_text(asked), "WireBench Connection: wirebench.json");
    // Only the suggested file name loses the slash; the connection's own name is still "Tank 1/2"
    // when the file is opened below.
    EXPECT_EQ(asked.suggested_name, "Tank 1_2.wirebench.json");

    // The file is the record's pretty text with the secrets replaced, and nothing else is left.
    const std::string text = read_file(file);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("BEGIN KEY"), std::string::npos);
    // Parsing also proves that the file was read at all; the two searches above would succeed on
    // empty text as well.
    auto in_file = host::Connection::from_json_text(text);
    ASSERT_TRUE(in_file) << in_file.error();
    // The marker takes the place of the secret, so the member itself stays in the file and can be
    // filled again on opening.
    EXPECT_EQ(in_file->connection["password"], host::kSecretMarker);
    EXPECT_EQ(json(in_file->id), original["id"]);
    EXPECT_EQ(in_file->connection["hostname"], original["connection"]["hostname"]);
    EXPECT_EQ(dir_names(out), std::vector<std::string>{"tank.wirebench.json"});

    // Opened here, the copy gets the secrets of the connection it was saved from.
    dialogs->answer(Paths{file});
    const json opened = f.ok("open_connection_from_file");
    // Opening stores a second connection beside the original. Its new id has 36 characters, the
    // length of a UUID in text form.
    EXPECT_NE(opened["id"], original["id"]);
    EXPECT_EQ(opened["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(opened["name"], "Tank 1/2");
    EXPECT_EQ(opened["connection"]["password"], "s3cret");
    EXPECT_EQ(opened["settings"]["tls"]["privateKey"], "-----BEGIN KEY-----");
    EXPECT_EQ(opened["variables"], original["variables"]);
    EXPECT_GT(opened["createdAt"].get<std::uint64_t>(), 0u);
    // The answer has to be the stored record in full, restored secrets included.
    EXPECT_EQ(f.ok("get_connection", {{"id", opened["id"]}}), opened);
    // Requests add up over the test, with the save dialog at index 0, so the latest one is taken
    // from the end.
    const DialogRequest load = dialogs->requests().back();
    EXPECT_EQ(load.kind, DialogKind::Open);
    EXPECT_EQ(load.title, "Load connection");
    EXPECT_EQ(filters_text(load), "WireBench Connection: wirebench.json; JSON: json");

    // Once the original is gone the file's secrets stay empty; the marker is never stored.
    EXPECT_EQ(f.ok("delete_connection", {{"id", original["id"]}}), nullptr);
    dialogs->answer(Paths{file});
    const json stranger = f.ok("open_connection_from_file");
    EXPECT_EQ(stranger["connection"]["password"], "");
    EXPECT_EQ(stranger["settings"]["tls"]["privateKey"], "");
}

// The first half saves over an existing file, the second into a directory that does not exist.
TEST_F(FilesFixture, SavingAgainReplacesTheFileWholeAndAFailedSaveWritesNothing) {
    const json record = stored_with_secrets("Plant");
    const fs::path file = f.dir() / "plant.wirebench.json";
    write_file(file, "old content");
    dialogs->answer(Paths{file});
    // The two are the password and the private key that stored_with_secrets puts in.
    EXPECT_EQ(f.ok("save_connection_to_file", {{"id", record["id"]}})["secretsLeftOut"].size(), 2u);
    EXPECT_TRUE(host::Connection::from_json_text(read_file(file)));
    // No temporary file stays behind.
    for (const auto& name : dir_names(f.dir())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;

    // The save must not create the missing directory, and the error is the bare system text
    // without the path.
    dialogs->answer(Paths{f.dir() / "missing" / "plant.wirebench.json"});
    auto failed = f.call("save_connection_to_file", {{"id", record["id"]}});
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->text, "No such file or directory");
    EXPECT_FALSE(fs::exists(f.dir() / "missing"));
}

// With no answer queued, the scripted provider acts as if the user had cancelled. Saving then
// answers false, while opening and picking answer null.
TEST_F(FilesFixture, CancelledDialogsAreNoErrorsAndChangeNothing) {
    const json record = stored_with_secrets("Plant");
    const std::size_t before = stored_count();
    EXPECT_EQ(f.ok("save_connection_to_file", {{"id", record["id"]}}), false);
    EXPECT_EQ(f.ok("open_connection_from_file"), nullptr);
    EXPECT_EQ(f.ok("pick_connection_file"), nullptr);
    // Three requests for three commands: the quiet answers came from cancelled dialogs and not
    // from commands that skipped them.
    EXPECT_EQ(dialogs->requests().size(), 3u);
    EXPECT_EQ(stored_count(), before);

    // An unknown id fails before any dialog.
    dialogs->clear();
    auto unknown = f.call("save_connection_to_file", {{"id", "zz"}});
    EXPECT_FALSE(unknown->ok);
    EXPECT_EQ(unknown->text, "connection zz not found");
    EXPECT_TRUE(dialogs->requests().empty());
}

// Runs the same files through two commands with different demands. Opening needs a valid
// connection, while picking hands the text back and asks only for valid UTF-8. The number 42
// therefore fails to open but is picked unchanged, and the file with the bytes ff fe fails in
// both, with a different text in each.
TEST_F(FilesFixture, FilesThatAreNoConnectionAreRefusedAndStoreNothing) {
    const std::size_t before = stored_count();
    struct Case {
        const char* file;
        std::string content;
        const char* open_error;
        const char* pick_error;  // null: the text comes back unchanged
    };
    const Case cases[] = {
        {"number.json", "42", "File is not a valid WireBench connection or package", nullptr},
        {"prose.json", "not json at all", "File is not a valid WireBench connection or package", nullptr},
        {"binary.json", std::string("{\"name\": \"\xff\xfe\"}"), "File is not a valid WireBench connection or package",
         "stream did not contain valid UTF-8"},
        {"absent.json", "", "No such file or directory", "No such file or directory"},
    };
    for (const auto& c : cases) {
        const fs::path path = f.dir() / c.file;
        // The absent file is left unwritten on purpose, so that both commands meet the system's
        // own error.
        if (std::string_view(c.file) != "absent.json") write_file(path, c.content);
        dialogs->answer(Paths{path});
        auto opened = f.call("open_connection_from_file");
        EXPECT_FALSE(opened->ok) << c.file;
        EXPECT_EQ(opened->text, c.open_error) << c.file;
        // The same path is queued again because the second command shows a dialog of its own.
        dialogs->answer(Paths{path});
        auto picked = f.call("pick_connection_file");
        if (c.pick_error) {
            EXPECT_FALSE(picked->ok) << c.file;
            EXPECT_EQ(picked->text, c.pick_error) << c.file;
        } else {
            EXPECT_EQ(picked->value(), c.content) << c.file;
        }
    }
    // Compared once after the loop, so a record stored by any of the cases would show here.
    EXPECT_EQ(stored_count(), before);
}

// The package carries no id and no timestamps. The preview shows createdAt as 0, and the real
// stamp appears only when the file is opened and stored.
TEST_F(FilesFixture, APackageOpensAsAConnectionStampedByTheStore) {
    const std::string package = R"({"name": "Pkg", "ioName": "Modbus", "commType": "TcpClient", "pollPeriodMs": 250,
                                    "variables": [], "connection": {"hostname": "plc", "port": 502}})";
    const fs::path path = f.dir() / "pkg.json";
    write_file(path, package);
    dialogs->answer(Paths{path});
    // Picking returns the file's text as it is, line break and indentation included, without
    // turning it into a connection.
    EXPECT_EQ(f.ok("pick_connection_file"), package);
    EXPECT_EQ(f.ok("parse_connection_preview", {{"json", package}})["createdAt"], 0);
    dialogs->answer(Paths{path});
    const json opened = f.ok("open_connection_from_file");
    EXPECT_EQ(opened["name"], "Pkg");
    EXPECT_EQ(opened["pollPeriodMs"], 250);
    EXPECT_EQ(opened["connection"]["hostname"], "plc");
    EXPECT_GT(opened["createdAt"].get<std::uint64_t>(), 0u);
    // A record that has just been stored starts with both stamps equal.
    EXPECT_EQ(opened["createdAt"], opened["updatedAt"]);
}

// ---- file pickers ------------------------------------------------------------------------------

TEST(FilePickers, EachShowsItsDialogAndAnswersTheChosenPaths) {
    // Each row runs one command against one scripted choice and checks both what the dialog was
    // asked for and what the page gets. A cancelled single choice answers null, a cancelled
    // multiple choice an empty array.
    DesktopFixture f;
    DialogScope scope;
    struct Case {
        std::string command;
        json args;
        std::optional<Paths> chosen;  // none: cancelled
        DialogKind kind;
        std::string title;
        std::string filters;
        std::string suggested;
        json result;
    };
    const std::string imports = "Import files: xml zip TavSln TavStd tpy";
    // A few rows carry a rule of their own. The capture picker adds .pcap to a chosen path without
    // it. The byte ff in a file name comes back as ef bf bd, the UTF-8 form of the replacement
    // character, since JSON text cannot hold the raw byte. Several chosen files keep the order of
    // the choice, b.zip before a.tpy.
    const std::vector<Case> cases{
        {"pick_capture_file", {{"suggestedName", "trace"}}, Paths{"/data/trace"}, DialogKind::Save, "Save capture",
         "Packet capture: pcap", "trace", "/data/trace.pcap"},
        {"pick_capture_file", {{"suggestedName", "x.pcap"}}, std::nullopt, DialogKind::Save, "Save capture",
         "Packet capture: pcap", "x.pcap", nullptr},
        {"pick_pem_file", json::object(), Paths{"/certs/ca.pem"}, DialogKind::Open, "Select certificate or key",
         "PEM files: pem crt cer key", "", "/certs/ca.pem"},
        {"pick_pem_file", json::object(), std::nullopt, DialogKind::Open, "Select certificate or key",
         "PEM files: pem crt cer key", "", nullptr},
        {"pick_import_file", json::object(), Paths{"/p/😀 plant.xml"}, DialogKind::Open, "Select import file", imports, "",
         "/p/😀 plant.xml"},
        {"pick_import_file", json::object(), std::nullopt, DialogKind::Open, "Select import file", imports, "", nullptr},
        {"pick_import_file", json::object(), Paths{"/p/bad\xff.xml"}, DialogKind::Open, "Select import file", imports, "",
         "/p/bad\xef\xbf\xbd.xml"},
        {"pick_import_files", json::object(), Paths{"/p/b.zip", "/p/a.tpy"}, DialogKind::OpenMany, "Select import files",
         imports, "", {"/p/b.zip", "/p/a.tpy"}},
        {"pick_import_files", json::object(), std::nullopt, DialogKind::OpenMany, "Select import files", imports, "",
         json::array()},
        {"history_pick_files", json::object(), Paths{"/l/1.txt", "/l/2.log", "/l/3.xml"}, DialogKind::OpenMany,
         "Select log files", "Log files: txt log xml", "", {"/l/1.txt", "/l/2.log", "/l/3.xml"}},
        {"history_pick_files", json::object(), std::nullopt, DialogKind::OpenMany, "Select log files",
         "Log files: txt log xml", "", json::array()},
    };
    for (const auto& c : cases) {
        // Drops the requests of the row before, so the count of one below belongs to this command.
        scope.dialogs->clear();
        if (c.chosen) scope.dialogs->answer(*c.chosen);
        EXPECT_EQ(f.ok(c.command, c.args), c.result) << c.command;
        const auto requests = scope.dialogs->requests();
        // Fatal on purpose: the checks after it read requests[0], which does not exist in an empty
        // list.
        ASSERT_EQ(requests.size(), 1u) << c.command;
        EXPECT_EQ(requests[0].kind, c.kind) << c.command;
        EXPECT_EQ(requests[0].title, c.title) << c.command;
        EXPECT_EQ(filters_text(requests[0]), c.filters) << c.command;
        EXPECT_EQ(requests[0].suggested_name, c.suggested) << c.command;
    }
}

// The argument is checked before the dialog opens, so a missing, numeric or null name has to fail
// without a request reaching the provider.
TEST(FilePickers, CaptureWithoutAGoodSuggestedNameShowsNoDialog) {
    DesktopFixture f;
    DialogScope scope;
    const std::pair<json, std::string> cases[] = {
        {json::object(), "command pick_capture_file missing required key suggestedName"},
        {{{"suggestedName", 5}}, ""},
        {{{"suggestedName", nullptr}}, ""},
    };
    for (const auto& [args, reason] : cases) {
        auto a = f.call("pick_capture_file", args);
        EXPECT_FALSE(a->ok) << args.dump();
        EXPECT_TRUE(a->text.starts_with("invalid args `suggestedName` for command `pick_capture_file`: ")) << a->text;
        // For the two values of the wrong type the reason is left empty, and only the common start
        // of the message is checked.
        if (!reason.empty()) EXPECT_TRUE(a->text.ends_with(reason)) << a->text;
    }
    EXPECT_TRUE(scope.dialogs->requests().empty());
}

}  // namespace
}  // namespace wb::desktop

// ---- the file helpers ----------------------------------------------------------------------------

namespace wb::desktop {
namespace {

// The same five-byte file is read under three limits: the defaults, a cap of 4 bytes, and a time
// limit that has already run out.
TEST(CommandFileIo, ReadsAreCappedInSizeAndTime) {
    wb::testing::TempDir dir;
    const fs::path file = dir.path() / "five.txt";
    write_file(file, "12345");
    struct Case {
        ReadLimits limits;
        std::expected<std::string, std::string> expected;
    };
    ReadLimits small;
    small.max_bytes = 4;
    ReadLimits expired;
    // A negative limit has passed before the reading starts, so the timeout shows without any
    // waiting. The message gives it as 0 s.
    expired.time_limit = std::chrono::nanoseconds(-1);
    const Case cases[] = {
        {ReadLimits{}, std::string("12345")},
        {small, std::unexpected(std::string("file is larger than 4 bytes"))},
        {expired, std::unexpected(std::string("reading the file took longer than 0 s"))},
    };
    for (const auto& c : cases) {
        // The reader is a task and runs when run_task drives it. The lambda may capture by
        // reference because the result is complete before the loop moves on.
        const auto got = wb::testing::run_task([&] { return read_whole_file(file, c.limits); });
        EXPECT_EQ(got, c.expected);
    }
}

TEST(CommandFileIo, ReplacingKeepsTheModeOfTheOldFile) {
    wb::testing::TempDir dir;
    const fs::path file = dir.path() / "kept.json";
    write_file(file, "old");
    // Mode 0640 is neither the private 0600 nor the 0644 that a new file gets under the common
    // umask 022, so it points to the old file as its source.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto done = wb::testing::run_task([&] { return replace_file(file, "new"); });
    EXPECT_TRUE(done);
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // One name in the directory means that the replacement left no helper file beside the target.
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"kept.json"});
}

TEST(CommandFileIo, FirstInvalidUtf8NamesTheOffset) {
    const std::pair<std::string, std::optional<std::size_t>> cases[] = {
        {"plain", std::nullopt},
        {"😀ü", std::nullopt},
        {"ab\xff", 2},
        {"a\xc3", 1},
        {"\xed\xa0\x80", 0},  // a surrogate
    };
    // Offsets count bytes, not characters. In "ab\xff" the bad byte is at 2; in "a\xc3" the lead
    // byte at 1 is reported because its continuation is missing. The surrogate's three bytes are
    // well formed but encode U+D800, which UTF-8 forbids, so the sequence is reported at its first
    // byte, 0.
    for (const auto& [text, expected] : cases) EXPECT_EQ(first_invalid_utf8(text), expected);
}

}  // namespace
}  // namespace wb::desktop
