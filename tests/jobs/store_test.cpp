// The store's snapshot file and its operations, without the worker.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "jobs/detail/job_json.h"
#include "jobs/store.h"
#include "support/test_support.h"
#include "jobs/jobs_fixtures.h"

namespace qvx::jobs {
namespace {

namespace fs = std::filesystem;
using qvx::testing::ReadFile;
using qvx::testing::TempDir;
using qvx::testing::WriteFile;
using testing::Bytes;
using testing::FakeClock;
using testing::LogWaiter;

// Runs stores on real files in a temporary directory, with a clock moved by hand, and compares
// both the copies they return and the exact text they leave on disk. Tests either let a store
// create the snapshot or write one themselves before Load; a second make() followed by Load plays
// a restart on the same file. As the clock is shared, moving it between operations fixes the
// timestamps, and with them the order of the jobs. The asynchronous waits post their steps to a
// queue that the test empties by hand, so the moment of each answer is known.
Timestamp at(std::string_view s) { return ParseRFC3339(s).value(); }

// The directory and the clock belong to the fixture, while the stores are locals of the tests.
// Stores made in one test therefore share both, and are gone before either is destroyed.
class StoreTest : public ::testing::Test {
protected:
    // Does not call Load, so a test can prepare the file first or start with an empty queue.
    // Stores made here share the fixture's clock, and moving it later also affects those already
    // built.
    std::unique_ptr<Store> make(Duration retention = std::chrono::hours(24), std::int64_t maxAttempts = 4) {
        return Store::NewStore(file(), maxAttempts, {}, retention, nullptr, StoreOptions{.clock = clock.Fn()});
    }
    // The "data" directory does not exist at first. Either writeSnapshot creates it or the store
    // does on its first write, and some tests put an obstacle in its place.
    std::string file() const { return (dir.path() / "data" / "print_queue.json").string(); }
    std::string snapshot() const { return ReadFile(file()); }
    void writeSnapshot(const std::string& text) {
        fs::create_directories(dir.path() / "data");
        WriteFile(file(), text);
    }

    TempDir dir;
    // 10:00+01:00 is 09:00Z. The snapshots below mostly use Z times, so one stamped 08:00:00Z is
    // exactly an hour old at the start.
    FakeClock clock{at("2026-03-01T10:00:00+01:00")};
};

TEST_F(StoreTest, SnapshotIsTheIndentedArrayOldestFirst) {
    auto store = make();
    auto second = store->Enqueue(" r1 ", {"Caja 1", ""}, "", Bytes("\x01\x02\x03"), {"w<1>", "w&2"});
    ASSERT_TRUE(second.has_value());
    clock.Set(at("2026-03-01T09:59:59.5+01:00"));  // enqueued later, created earlier
    auto first = store->Enqueue("", {"", " 10.0.0.7 "}, " pos ", Bytes("x"), {});
    ASSERT_TRUE(first.has_value());

    // Compared as exact text. requestId and printerName are written even when empty, whereas
    // targetHost, source and warnings are left out, as the second element shows. Times keep the
    // clock's offset and fraction, and no newline follows the closing bracket.
    EXPECT_EQ(snapshot(), "[\n"
                          "  {\n"
                          "    \"id\": \"" + first->job.ID + "\",\n"
                          "    \"requestId\": \"\",\n"
                          "    \"printerName\": \"\",\n"
                          "    \"targetHost\": \"10.0.0.7\",\n"
                          "    \"source\": \"pos\",\n"
                          "    \"rawBase64\": \"eA==\",\n"
                          "    \"status\": \"pending\",\n"
                          "    \"attempts\": 0,\n"
                          "    \"maxAttempts\": 4,\n"
                          "    \"createdAt\": \"2026-03-01T09:59:59.5+01:00\",\n"
                          "    \"updatedAt\": \"2026-03-01T09:59:59.5+01:00\",\n"
                          "    \"nextAttemptAt\": \"2026-03-01T09:59:59.5+01:00\"\n"
                          "  },\n"
                          "  {\n"
                          "    \"id\": \"" + second->job.ID + "\",\n"
                          "    \"requestId\": \"r1\",\n"
                          "    \"printerName\": \"Caja 1\",\n"
                          "    \"rawBase64\": \"AQID\",\n"
                          "    \"status\": \"pending\",\n"
                          "    \"attempts\": 0,\n"
                          "    \"maxAttempts\": 4,\n"
                          "    \"warnings\": [\n"
                          "      \"w\\u003c1\\u003e\",\n"
                          "      \"w\\u00262\"\n"
                          "    ],\n"
                          "    \"createdAt\": \"2026-03-01T10:00:00+01:00\",\n"
                          "    \"updatedAt\": \"2026-03-01T10:00:00+01:00\",\n"
                          "    \"nextAttemptAt\": \"2026-03-01T10:00:00+01:00\"\n"
                          "  }\n"
                          "]");
    EXPECT_FALSE(fs::exists(file() + ".tmp"));

    // A cancellation re-encodes only that job; the file must still be what a fresh encoding gives.
    ASSERT_TRUE(store->Cancel(first->job.ID).has_value());
    // From here the jobs come from decoding the file, so the next write cannot reuse text encoded
    // by the first store.
    auto reloaded = make();
    ASSERT_TRUE(reloaded->Load().has_value());
    auto again = reloaded->Enqueue("r1", {"x", ""}, "", Bytes("x"), {});  // de-duplicates: no write
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->created);
    std::string before = snapshot();
    // The clock goes from 09:59:59.5 to 08:59:59.5, which makes the next job the oldest. It is
    // written at the front, and the earlier jobs follow as one unbroken tail.
    clock.Advance(std::chrono::hours(-1));
    auto third = reloaded->Enqueue("", {"P", ""}, "", Bytes("y"), {});  // rewrites from decoded jobs
    ASSERT_TRUE(third.has_value());
    std::string after = snapshot();
    ASSERT_GT(after.size(), before.size());
    // Drops the opening bracket of the earlier text and compares the rest with the same number of
    // bytes at the end of the new text. Both start at the line break before an element, so any
    // difference in re-encoding a loaded job shows.
    EXPECT_EQ(after.substr(after.size() - (before.size() - 1)), before.substr(1)) << "earlier jobs not byte-identical";
}

TEST_F(StoreTest, LoadRestoresAndRepairs) {
    // Load time is 10:00+01:00 (09:00Z); retention one hour.
    writeSnapshot(R"([
      {"id":"printing","status":"printing","attempts":2,"maxAttempts":4,
       "updatedAt":"2026-03-01T08:00:00Z","nextAttemptAt":"2026-03-01T08:30:00Z"},
      {"id":"doneAtCutoff","status":"done","updatedAt":"2026-03-01T08:00:00Z"},
      {"id":"doneTooOld","status":"error","updatedAt":"2026-03-01T07:59:59.999999999Z"},
      {"id":"oldPending","status":"pending","updatedAt":"2000-01-01T00:00:00Z"},
      {"id":"oddStatus","status":"Done","updatedAt":"2000-01-01T00:00:00Z"},
      null,
      {"status":"pending"},
      {"id":"","status":"pending"},
      {"id":"noMax","status":"pending","maxAttempts":0},
      {"id":"negMax","status":"pending","maxAttempts":-3},
      {"id":"dup","status":"pending","source":"first","requestId":"req"},
      {"id":"dup","status":"pending","source":"second","requestId":"req"}
    ])");
    // Created before the store so that the line logged by Load is caught.
    LogWaiter log;
    // One hour of retention puts the cutoff at 08:00:00Z. The 7 attempts differ from the 4 in the
    // file, so a filled-in value can be told from one that was read.
    auto store = make(std::chrono::hours(1), 7);
    ASSERT_TRUE(store->Load().has_value());

    std::vector<std::string> ids;
    for (const Job& j : store->Recent(0)) ids.push_back(j.ID);
    std::sort(ids.begin(), ids.end());
    // Seven of twelve entries remain. A finished job exactly at the cutoff stays and one a
    // nanosecond older goes; pending jobs and the unknown status "Done" are kept whatever their
    // age. The null, the entry with no id and the one with an empty id are dropped, and the two
    // named "dup" become one.
    EXPECT_EQ(ids, (std::vector<std::string>{"doneAtCutoff", "dup", "negMax", "noMax", "oddStatus", "oldPending",
                                             "printing"}));
    auto printing = store->Get("printing");
    // A job that was printing when the file was written goes back to pending, since its outcome is
    // unknown. Its attempts and both times stay as written, so the restart does not give it a
    // fresh set of tries.
    EXPECT_EQ(printing->Status, JobStatus::Pending);
    EXPECT_EQ(printing->Attempts, 2);
    EXPECT_EQ(FormatRFC3339(printing->NextAttemptAt), "2026-03-01T08:30:00Z");
    EXPECT_EQ(FormatRFC3339(printing->UpdatedAt), "2026-03-01T08:00:00Z");
    // A limit of zero or less would leave the job no attempt, so the store's own maximum takes its
    // place.
    EXPECT_EQ(store->Get("noMax")->MaxAttempts, 7);
    EXPECT_EQ(store->Get("negMax")->MaxAttempts, 7);
    EXPECT_EQ(store->Get("printing")->MaxAttempts, 4);
    // The later of two entries with the same id wins.
    EXPECT_EQ(store->Get("dup")->Source, "second");
    // Request ids are indexed again on load and compared after trimming, so this finds the
    // restored job and files nothing.
    auto dedupe = store->Enqueue("  req\t", {"P", ""}, "", Bytes("x"), {});
    ASSERT_TRUE(dedupe.has_value());
    EXPECT_FALSE(dedupe->created);
    EXPECT_EQ(dedupe->job.ID, "dup");

    // The count is of jobs kept, after the repairs, not of entries in the file. This is also the
    // sole line logged: dropped entries are not reported.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"jobs: 7 trabajos recuperados de " + file()});
    // Load itself does not write.
    EXPECT_NE(snapshot().find("\"printing\""), std::string::npos);
}

TEST_F(StoreTest, LoadOfMissingNullAndCorruptFiles) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nothing: no file at all
        bool corrupt;
        std::vector<std::string> log;
    };
    const std::string path = file();
    const std::string recovered0 = "jobs: 0 trabajos recuperados de " + path;
    const std::string corruptLine = "jobs: snapshot corrupto, se guardo en " + path + ".corrupt y se inicia vacio";
    // A missing file is a first start and logs nothing, while "null" and "[]" are valid empty
    // queues. A file of zero bytes is not valid JSON and counts as corrupt. One bad field condemns
    // the whole file: in "bad type" the sound job "a" is not loaded either.
    const Case cases[] = {
        {"missing", std::nullopt, false, {}},
        {"null", "null", false, {recovered0}},
        {"empty array", "[]", false, {recovered0}},
        {"empty file", "", true, {corruptLine}},
        {"object", R"({"id":"a"})", true, {corruptLine}},
        {"truncated", R"([{"id":"a","status":"pen)", true, {corruptLine}},
        {"bad type", R"([{"id":"a"},{"id":"b","attempts":"2"}])", true, {corruptLine}},
        {"bad time", R"([{"id":"a","createdAt":"2026-03-01 10:00:00"}])", true, {corruptLine}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the snapshot and the ".corrupt" copy of the previous case, which would otherwise
        // satisfy or spoil the checks below.
        fs::remove_all(dir.path() / "data");
        if (c.content) writeSnapshot(*c.content);
        WriteFile(dir.path() / "stale", "");
        LogWaiter log;
        auto store = make();
        // Corruption is not an error for the caller: Load succeeds with an empty queue, and the
        // log line and the copy tell of it.
        ASSERT_TRUE(store->Load().has_value());
        EXPECT_TRUE(store->Recent(0).empty());
        EXPECT_EQ(log.Lines(), c.log);
        EXPECT_EQ(fs::exists(path + ".corrupt"), c.corrupt);
        if (c.corrupt) {
            EXPECT_EQ(ReadFile(path + ".corrupt"), *c.content);
            EXPECT_EQ(snapshot(), *c.content);  // left in place until the next write
            // This write replaces the corrupt snapshot, so from now on the ".corrupt" copy is all
            // that holds the old content, and it must not be touched.
            ASSERT_TRUE(store->Enqueue("", {"P", ""}, "", Bytes("x"), {}).has_value());
            EXPECT_EQ(ReadFile(path + ".corrupt"), *c.content);
        }
    }
}

TEST_F(StoreTest, LoadFailsWhenTheFileCannotBeRead) {
    fs::create_directories(file());  // the path names a directory
    auto store = make();
    // Unlike bad content, a file that exists but cannot be read makes Load fail. Starting empty
    // here would let the next write replace a queue that may be sound.
    auto st = store->Load();
    ASSERT_FALSE(st.has_value());
    // Just the prefix is compared; what follows is the system's own message.
    EXPECT_EQ(st.error().message().rfind("cannot read queue file: read " + file() + ": ", 0), 0u)
        << st.error().message();
}

TEST_F(StoreTest, EnqueueValidatesTrimsAndFillsTheJob) {
    auto store = make();
    struct Case {
        std::string printer, host;
        std::string raw;
        const char* err;
    } rejected[] = {
        {"", "", "x", "nombreImpresora o targetHost es requerido"},
        {" \t", "\u3000", "x", "nombreImpresora o targetHost es requerido"},
        {"", "", "", "nombreImpresora o targetHost es requerido"},
        {"P", "", "", "el payload crudo esta vacio"},
    };
    // The third case lacks both a destination and a payload and gets the destination's message,
    // which fixes the order of the checks. The second shows that a tab and the wide space U+3000
    // count as blank.
    for (const auto& c : rejected) {
        auto r = store->Enqueue("", {c.printer, c.host}, "", Bytes(c.raw), {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.err);
    }
    // A refused job is turned away before anything is written, so not even the file exists yet.
    EXPECT_FALSE(fs::exists(file()));

    // Request id, host and source are trimmed. The printer name is kept as given, two blanks here,
    // which is accepted because a host is present.
    auto r = store->Enqueue("\t id-1 \n", {"  ", " 192.168.1.50 "}, "  caja  ", Bytes("\x1b@"), {"w"});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->created);
    const Job& j = r->job;
    EXPECT_EQ(j.RequestID, "id-1");
    EXPECT_EQ(j.Dest.PrinterName, "  ");
    EXPECT_EQ(j.Dest.TargetHost, "192.168.1.50");
    EXPECT_EQ(j.Source, "caja");
    // The payload is the two bytes 1b 40, which give "G0A=".
    EXPECT_EQ(j.Raw.Base64(), "G0A=");
    EXPECT_EQ(j.Status, JobStatus::Pending);
    EXPECT_EQ(j.Attempts, 0);
    EXPECT_EQ(j.MaxAttempts, 4);
    EXPECT_EQ(j.Warnings, std::vector<std::string>{"w"});
    EXPECT_EQ(FormatRFC3339(j.CreatedAt), "2026-03-01T10:00:00+01:00");
    EXPECT_TRUE(j.UpdatedAt == j.CreatedAt && j.NextAttemptAt == j.CreatedAt);
    EXPECT_EQ(store->Get(j.ID)->RequestID, "id-1");
    EXPECT_EQ(store->Get(j.ID)->Raw.Base64(), "G0A=");  // copies carry the payload after the write
    EXPECT_EQ(store->Recent(1).at(0).Raw.Base64(), "G0A=");
    // Job ids are matched exactly, without the trimming that request ids get.
    EXPECT_FALSE(store->Get(" " + j.ID).has_value());
}

TEST_F(StoreTest, RequestIdsDeduplicateWhateverTheStatus) {
    auto store = make();
    auto a = store->Enqueue("abc", {"P", ""}, "", Bytes("1"), {});
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(store->Cancel(a->job.ID).has_value());
    std::string before = snapshot();

    // The new destination and payload are ignored: the caller receives the earlier job as it now
    // stands, canceled. A client repeating a request therefore cannot queue it twice, even after
    // it has ended.
    auto b = store->Enqueue(" abc\t", {"Other", ""}, "", Bytes("2"), {});
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(b->created);
    EXPECT_EQ(b->job.ID, a->job.ID);
    EXPECT_EQ(b->job.Status, JobStatus::Canceled);
    // Finding a duplicate changes nothing, so the file is not rewritten.
    EXPECT_EQ(snapshot(), before);

    // Blank request ids never de-duplicate.
    auto c = store->Enqueue("  ", {"P", ""}, "", Bytes("3"), {});
    auto d = store->Enqueue("", {"P", ""}, "", Bytes("4"), {});
    ASSERT_TRUE(c.has_value() && d.has_value());
    EXPECT_TRUE(c->created && d->created);
    EXPECT_NE(c->job.ID, d->job.ID);
    // One job from "abc" and two from the blank ids; the repeated request added none.
    EXPECT_EQ(store->Recent(0).size(), 3u);
}

TEST_F(StoreTest, CancelOnlyPendingJobs) {
    writeSnapshot(R"([{"id":"d","status":"done","updatedAt":"2026-03-01T09:00:00Z"},
                      {"id":"e","status":"error","updatedAt":"2026-03-01T09:00:00Z"},
                      {"id":"retry","status":"pending","attempts":2,"updatedAt":"2026-03-01T09:00:00Z"}])");
    auto store = make();
    ASSERT_TRUE(store->Load().has_value());

    auto missing = store->Cancel("nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "trabajo no encontrado");
    // Finished jobs are refused with their present status in the message, and stay as they were.
    for (auto [id, status] : {std::pair{"d", "done"}, {"e", "error"}}) {
        auto r = store->Cancel(id);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), std::string("solo se pueden cancelar trabajos pendientes (estado actual: ") +
                                           status + ")");
        EXPECT_EQ(store->Get(id)->StatusText(), status);
    }

    // The five seconds separate the time of the cancellation from the clock's start, so the check
    // on UpdatedAt can tell that it was set. The job has two attempts behind it and is still
    // cancelable, as it is pending between tries.
    clock.Advance(Seconds(5));
    auto ok = store->Cancel("retry");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->Status, JobStatus::Canceled);
    EXPECT_EQ(FormatRFC3339(ok->UpdatedAt), "2026-03-01T10:00:05+01:00");
    EXPECT_NE(snapshot().find("\"status\": \"canceled\""), std::string::npos);

    // Canceled is final, so a second cancellation is an error, not a silent success.
    auto twice = store->Cancel("retry");
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message(), "solo se pueden cancelar trabajos pendientes (estado actual: canceled)");
}

TEST_F(StoreTest, AnUnrecognisedStatusIsKeptAsWrittenNeitherPendingNorTerminal) {
    // Old enough to be purged if it were terminal; due if it were pending.
    writeSnapshot(R"([{"id":"odd","status":"Done","updatedAt":"2000-01-01T00:00:00Z"},
                      {"id":"none","updatedAt":"2000-01-01T00:00:00Z"}])");
    // With zero retention a finished job dated 2000 would be dropped at load, so finding both jobs
    // afterwards shows that they are not taken for finished.
    auto store = make(Duration::zero());
    ASSERT_TRUE(store->Load().has_value());
    for (auto [id, text] : {std::pair{"odd", "Done"}, {"none", ""}}) {
        // A zero limit returns the current copy at once instead of waiting for a change that will
        // not come.
        auto job = store->WaitResult(id, Duration::zero());
        ASSERT_TRUE(job.has_value()) << id;
        EXPECT_EQ(job->Status, JobStatus::Unrecognised);
        // The enum has one value for unknown statuses, and the text from the file is kept beside
        // it. A missing status reads as an empty text.
        EXPECT_EQ(job->StatusText(), text);
        std::string answer;
        AppendJobJSON(answer, *job);
        EXPECT_NE(answer.find(std::string(R"("status":")") + text + "\""), std::string::npos) << answer;
        auto cancel = store->Cancel(id);
        ASSERT_FALSE(cancel.has_value());
        EXPECT_EQ(cancel.error().message(),
                  std::string("solo se pueden cancelar trabajos pendientes (estado actual: ") + text + ")");
    }
    // Filing another job forces a rewrite of the file, which must carry the odd texts along
    // unchanged.
    ASSERT_TRUE(store->Enqueue("", {"P", ""}, "", Bytes("x"), {}).has_value());
    EXPECT_NE(snapshot().find("\"status\": \"Done\""), std::string::npos);
    EXPECT_NE(snapshot().find("\"status\": \"\""), std::string::npos);
}

TEST_F(StoreTest, PayloadTextsThatAreNotTheStandardEncodingSurviveRewrites) {
    // Written back byte for byte by every later snapshot; reprinted from their bytes, or
    // refused with the decoder's message.
    const std::string elements[] = {
        "{\n    \"id\": \"bits\",\n    \"requestId\": \"\",\n    \"printerName\": \"P\",\n"
        "    \"rawBase64\": \"G0B=\",\n    \"status\": \"done\",\n    \"attempts\": 1,\n"
        "    \"maxAttempts\": 4,\n    \"createdAt\": \"2026-03-01T08:00:00Z\",\n"
        "    \"updatedAt\": \"2026-03-01T08:00:00Z\",\n    \"nextAttemptAt\": \"2026-03-01T08:00:00Z\"\n  }",
        "{\n    \"id\": \"breaks\",\n    \"requestId\": \"\",\n    \"printerName\": \"P\",\n"
        "    \"rawBase64\": \"AQ\\nID\\r\\n\",\n    \"status\": \"done\",\n    \"attempts\": 1,\n"
        "    \"maxAttempts\": 4,\n    \"createdAt\": \"2026-03-01T08:00:01Z\",\n"
        "    \"updatedAt\": \"2026-03-01T08:00:01Z\",\n    \"nextAttemptAt\": \"2026-03-01T08:00:01Z\"\n  }",
        "{\n    \"id\": \"bad\",\n    \"requestId\": \"\",\n    \"printerName\": \"P\",\n"
        "    \"rawBase64\": \"e*\\u003c\",\n    \"status\": \"done\",\n    \"attempts\": 1,\n"
        "    \"maxAttempts\": 4,\n    \"createdAt\": \"2026-03-01T08:00:02Z\",\n"
        "    \"updatedAt\": \"2026-03-01T08:00:02Z\",\n    \"nextAttemptAt\": \"2026-03-01T08:00:02Z\"\n  }",
    };
    // The elements are already in the store's own layout and order, so each can be searched for as
    // one block in later snapshots.
    writeSnapshot("[\n  " + elements[0] + ",\n  " + elements[1] + ",\n  " + elements[2] + "\n]");
    auto store = make();
    ASSERT_TRUE(store->Load().has_value());
    // In "G0B=" the last character sets bits that belong to no byte. It still decodes to 1b 40,
    // and the copy is encoded anew from those bytes as "G0A=".
    auto bits = store->Reprint("bits");
    ASSERT_TRUE(bits.has_value());
    EXPECT_EQ(bits->Raw.Base64(), "G0A=");
    // Line breaks inside the text are skipped in decoding, which leaves "AQID", the bytes 01 02
    // 03.
    auto breaks = store->Reprint("breaks");
    ASSERT_TRUE(breaks.has_value());
    EXPECT_EQ(breaks->Raw.Base64(), "AQID");
    // The "*" at index 1 is not in the base64 alphabet, so there are no bytes to print and the
    // reprint is refused. The job itself remains, with its text readable.
    auto bad = store->Reprint("bad");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "payload corrupto en cola: illegal base64 data at input byte 1");
    EXPECT_EQ(store->Get("bad")->Raw.Base64(), "e*<");

    // The first round looks at the file as the reprints left it, the second at what the first
    // cancellation wrote. The two newest jobs are the reprinted copies, the only pending ones, so
    // each can be canceled to cause a write.
    for (int write = 0; write < 2; ++write) {
        const std::string written = snapshot();
        for (const auto& e : elements) EXPECT_NE(written.find(e), std::string::npos) << e;
        ASSERT_TRUE(store->Cancel(store->Recent(2).at(write).ID).has_value());  // one more write
    }
}

TEST_F(StoreTest, PayloadsLargerThanAWriteBatchComeBackWhole) {
    // Base64 text of about 0.9, 2.7 and 0.9 MiB: batches are cut between and around them.
    std::vector<std::vector<std::uint8_t>> payloads;
    // The sizes are 700, 2048 and 700 KiB; base64 turns 3 bytes into 4 characters, hence the
    // figures above.
    for (std::size_t size : {700u << 10, 2048u << 10, 700u << 10}) {
        std::vector<std::uint8_t> p(size);
        // The byte pattern depends on position and size, so lost, shifted or repeated stretches of
        // most lengths show up in the comparison. The first byte is 700 mod 256 = 188 for the
        // small payloads and 0 for the large one.
        for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + size / 1024);
        payloads.push_back(std::move(p));
    }
    auto store = make();
    std::vector<std::string> ids;
    for (const auto& p : payloads) {
        // A second between jobs gives them distinct creation times, so the large one lies between
        // the others in the file.
        clock.Advance(Seconds(1));
        auto r = store->Enqueue("", {"P", ""}, "", p, {});
        ASSERT_TRUE(r.has_value());
        ids.push_back(r->job.ID);
    }
    ASSERT_TRUE(store->Cancel(ids[1]).has_value());  // a second write through the same buffer

    // A fresh store has nothing in memory, so the payloads compared below were read back from the
    // file.
    auto reloaded = make();
    ASSERT_TRUE(reloaded->Load().has_value());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto job = reloaded->Get(ids[i]);
        ASSERT_TRUE(job.has_value()) << i;
        auto bytes = job->Raw.Bytes();
        ASSERT_TRUE(bytes.has_value()) << i;
        EXPECT_TRUE(std::ranges::equal(*bytes, payloads[i])) << i;
    }
}

TEST_F(StoreTest, ReprintQueuesACopyWhateverTheStatus) {
    // "AQID" is 01 02 03; a job restored with an error, one done, one still pending.
    writeSnapshot(R"([{"id":"e","requestId":"r-e","printerName":"Caja 1","targetHost":"10.0.0.7","source":"pos",
                       "rawBase64":"AQID","status":"error","attempts":4,"error":"refused","warnings":["w1"],
                       "updatedAt":"2026-03-01T09:00:00Z"},
                      {"id":"d","printerName":"Caja 2","rawBase64":"AQID","status":"done","attempts":1,
                       "updatedAt":"2026-03-01T09:00:00Z"},
                      {"id":"p","targetHost":"10.0.0.8","rawBase64":"AQID","status":"pending",
                       "updatedAt":"2026-03-01T09:00:00Z"}])");
    auto store = make();
    ASSERT_TRUE(store->Load().has_value());
    // Sets the copy's creation time apart from that of the load, and makes the copy the newest
    // job.
    clock.Advance(Seconds(7));

    auto copy = store->Reprint("e");
    ASSERT_TRUE(copy.has_value()) << copy.error().message();
    EXPECT_NE(copy->ID, "e");
    // The request id is not copied, as two jobs would then answer to it and a repeated request
    // could find the wrong one.
    EXPECT_EQ(copy->RequestID, "");
    EXPECT_EQ(copy->Dest.PrinterName, "Caja 1");
    EXPECT_EQ(copy->Dest.TargetHost, "10.0.0.7");
    EXPECT_EQ(copy->Source, "pos");
    EXPECT_EQ(copy->Raw.Base64(), "AQID");
    EXPECT_EQ(copy->Status, JobStatus::Pending);
    // The copy starts over: no attempts used and no error, though the original had spent four and
    // failed. Warnings are kept because they describe the payload, which is the same.
    EXPECT_EQ(copy->Attempts, 0);
    EXPECT_EQ(copy->Error, "");
    EXPECT_EQ(copy->Warnings, std::vector<std::string>{"w1"});
    EXPECT_EQ(FormatRFC3339(copy->CreatedAt), "2026-03-01T10:00:07+01:00");
    // The original is untouched, the copy is saved and listed first.
    EXPECT_EQ(store->Get("e")->Status, JobStatus::Error);
    EXPECT_NE(snapshot().find(copy->ID), std::string::npos);
    EXPECT_EQ(store->Recent(1).at(0).ID, copy->ID);

    // A job already done and one still pending can be copied too; the pending one is then in the
    // queue twice.
    for (const char* id : {"d", "p"}) {
        auto again = store->Reprint(id);
        ASSERT_TRUE(again.has_value()) << id;
        EXPECT_EQ(again->Raw.Base64(), "AQID");
        EXPECT_EQ(again->Dest.PrinterName, store->Get(id)->Dest.PrinterName);
        EXPECT_EQ(again->Dest.TargetHost, store->Get(id)->Dest.TargetHost);
    }
    // Three restored jobs and one copy of each.
    EXPECT_EQ(store->Recent(0).size(), 6u);

    auto missing = store->Reprint("nope");
    ASSERT_FALSE(missing.has_value());
    // Compared by identity as well as by text, so callers can tell an unknown job from other
    // failures without reading the message.
    EXPECT_TRUE(missing.error().Is(ErrReprintNotFound()));
    EXPECT_EQ(missing.error().message(), "trabajo no encontrado");
    EXPECT_EQ(store->Recent(0).size(), 6u);
}

TEST_F(StoreTest, FailedWriteUndoesTheEnqueueAndTheNextWriteSucceeds) {
    // A regular file where the queue's directory should be: neither the directory nor the
    // ".tmp" file can be created, whoever runs the test.
    WriteFile(dir.path() / "data", "not a directory");
    auto store = make();
    auto r = store->Enqueue("req-7", {"P", ""}, "", Bytes("x"), {});
    ASSERT_FALSE(r.has_value());
    // The whole message is fixed here, since the cause, a file in the middle of the path, is the
    // same on each run.
    EXPECT_EQ(r.error().message(),
              "no se pudo persistir el trabajo: cannot write queue tmp: open " + file() + ".tmp: Not a directory");
    EXPECT_TRUE(store->Recent(0).empty());

    fs::remove(dir.path() / "data");
    // The same request id now creates a job. Had the failed attempt left its id behind, this call
    // would be answered as a duplicate of a job that was never saved.
    auto again = store->Enqueue("req-7", {"P", ""}, "", Bytes("x"), {});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->created);
    EXPECT_NE(snapshot().find(again->job.ID), std::string::npos);
}

TEST_F(StoreTest, FailedRenameRemovesTheTmpFileAndKeepsNoJob) {
    // The ".tmp" file can be written beside the directory, so the failure comes at the last step,
    // the replacement of the snapshot.
    fs::create_directories(file());  // rename over a directory fails
    auto store = make();
    auto r = store->Enqueue("", {"P", ""}, "", Bytes("x"), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("no se pudo persistir el trabajo: cannot replace queue file: rename ", 0), 0u)
        << r.error().message();
    // The temporary file is cleaned up on failure, and the job is taken back out of memory, so the
    // queue matches what is on disk.
    EXPECT_FALSE(fs::exists(file() + ".tmp"));
    EXPECT_TRUE(store->Recent(0).empty());
}

TEST_F(StoreTest, RecentIsNewestFirstWithinTheLimit) {
    auto store = make();
    EXPECT_TRUE(store->Recent(50).empty());
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        clock.Advance(Seconds(1));
        // Inserting at the front builds the expected order, newest first.
        ids.insert(ids.begin(), store->Enqueue("", {"P", ""}, "", Bytes("x"), {})->job.ID);
    }
    auto idsOf = [](const std::vector<Job>& jobs) {
        std::vector<std::string> out;
        for (const auto& j : jobs) out.push_back(j.ID);
        return out;
    };
    EXPECT_EQ(idsOf(store->Recent(50)), ids);
    EXPECT_EQ(idsOf(store->Recent(0)), ids);
    // Zero and negative limits both mean the whole queue.
    EXPECT_EQ(idsOf(store->Recent(-1)), ids);
    EXPECT_EQ(idsOf(store->Recent(2)), (std::vector<std::string>{ids[0], ids[1]}));
}

TEST_F(StoreTest, WaitResultWithoutAChange) {
    writeSnapshot(R"([{"id":"done","status":"done","updatedAt":"2026-03-01T09:00:00Z"},
                      {"id":"pend","status":"pending"}])");
    auto store = make();
    ASSERT_TRUE(store->Load().has_value());

    // An unknown id is answered with no result straight away, and a finished job with its copy;
    // the 30 seconds are not spent in either case.
    EXPECT_FALSE(store->WaitResult("absent", Seconds(30)).has_value());
    EXPECT_EQ(store->WaitResult("done", Seconds(30))->Status, JobStatus::Done);
    EXPECT_EQ(store->WaitResult("pend", Duration::zero())->Status, JobStatus::Pending);
    // A limit below zero acts like zero: the caller asks for the present state and gets it,
    // pending or not. That differs from a positive limit that runs out, which gives nothing.
    EXPECT_EQ(store->WaitResult("pend", Seconds(-5))->Status, JobStatus::Pending);
    // The limit runs out while waiting: no result, not the current copy.
    EXPECT_FALSE(store->WaitResult("pend", std::chrono::milliseconds(30)).has_value());
}

TEST_F(StoreTest, WaitResultWakesOnTheChange) {
    auto store = make();
    auto job = store->Enqueue("", {"P", ""}, "", Bytes("x"), {})->job;
    std::optional<Job> got;
    // Duration::max() puts no practical end to the wait, so the thread finishes on the change or
    // not at all. got is written by that thread and read after the join, and so needs no lock.
    std::thread waiter([&] { got = store->WaitResult(job.ID, Duration::max()); });
    // Cancel as soon as the waiter is registered or before: either way the change reaches it.
    ASSERT_TRUE(store->Cancel(job.ID).has_value());
    waiter.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Status, JobStatus::Canceled);
}

// The asynchronous wait, driven by hand: posted steps are queued here and run when the test
// says, so every answer is seen exactly when it is given.
class PostedSteps {
public:
    // The returned function keeps a bare pointer to this object and must not be called once it is
    // gone. The lock lets steps be posted from a thread other than the one in RunAll.
    PostFunc post() {
        return [this](std::function<void()> f) {
            std::lock_guard lock(mu_);
            steps_.push_back(std::move(f));
        };
    }
    // Runs what is queued, including steps queued meanwhile.
    void RunAll() {
        for (;;) {
            std::function<void()> f;
            {
                // The lock covers taking the step out but not running it. A step may post another,
                // and would block itself on mu_ if it were still held.
                std::lock_guard lock(mu_);
                if (steps_.empty()) return;
                f = std::move(steps_.front());
                steps_.pop_front();
            }
            f();
        }
    }

private:
    std::mutex mu_;
    std::deque<std::function<void()>> steps_;
};

TEST_F(StoreTest, WaitResultAsyncGivesWaitResultsAnswers) {
    writeSnapshot(R"([{"id":"done","status":"done","updatedAt":"2026-03-01T09:00:00Z"},
                      {"id":"pend","status":"pending"}])");
    auto store = make();
    ASSERT_TRUE(store->Load().has_value());
    // Deadlines are on the steady clock, not on the fixture's fake one, so moving the latter has
    // no effect here. An hour ahead will not pass during the test, which leaves Expire to end the
    // wait.
    auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    PostedSteps steps;
    struct Case {
        const char* id;
        std::chrono::steady_clock::time_point deadline;
        bool answered;  // answered without a change or Expire
        const char* status;  // "" for no job
    } cases[] = {
        {"absent", far, true, ""},
        {"done", far, true, "done"},
        {"pend", past, true, "pending"},  // a deadline found past gives the current copy
        {"pend", far, false, ""},
    };
    for (const auto& c : cases) {
        int calls = 0;
        std::optional<Job> got;
        // The answer arrives through the posted steps, so calls and got are touched inside RunAll,
        // on this thread, and need no lock.
        auto wait = store->WaitResultAsync(c.id, c.deadline, steps.post(), [&](std::optional<Job> j) {
            ++calls;
            got = std::move(j);
        });
        steps.RunAll();
        // An unknown id, a finished job and a deadline already past are answered without outside
        // help. The pending job with time left must still be waiting.
        EXPECT_EQ(calls, c.answered ? 1 : 0) << c.id;
        if (!c.answered) {
            // The limit runs out while waiting: no result, not the current copy; once only.
            wait->Expire();
            wait->Expire();
            steps.RunAll();
            EXPECT_EQ(calls, 1) << c.id;
        }
        EXPECT_EQ(got ? got->StatusText() : "", c.status) << c.id;
    }
}

TEST_F(StoreTest, WaitResultAsyncFollowsChangesToTheEnd) {
    auto store = make();
    auto job = store->Enqueue("", {"P", ""}, "", Bytes("x"), {})->job;
    auto other = store->Enqueue("", {"P", ""}, "", Bytes("y"), {})->job;
    PostedSteps steps;
    // Many waiters on one job, so that one missed or answered twice shows up in the totals.
    constexpr int kWaiters = 1000;
    int answers = 0, canceled = 0;
    std::vector<std::shared_ptr<AsyncWait>> waits;
    for (int i = 0; i < kWaiters; ++i)
        waits.push_back(store->WaitResultAsync(job.ID, std::chrono::steady_clock::now() + std::chrono::hours(1),
                                               steps.post(), [&](std::optional<Job> j) {
                                                   ++answers;
                                                   if (j && j->Status == JobStatus::Canceled) ++canceled;
                                               }));
    // A change to another job wakes none of them; the cancellation wakes each once.
    ASSERT_TRUE(store->Cancel(other.ID).has_value());
    // Running the queue before checking matters: a wrongly woken waiter would have its step queued
    // here, and answers would stay 0 until it ran.
    steps.RunAll();
    EXPECT_EQ(answers, 0);
    ASSERT_TRUE(store->Cancel(job.ID).has_value());
    steps.RunAll();
    EXPECT_EQ(answers, kWaiters);
    EXPECT_EQ(canceled, kWaiters);
    // Expire after an answer must be harmless, since a timer can fire just as the change comes in.
    for (auto& w : waits) w->Expire();  // too late: nothing more
    steps.RunAll();
    EXPECT_EQ(answers, kWaiters);
}

}  // namespace
}  // namespace qvx::jobs
