// The job record's timestamps, JSON form, snapshot decoding and ids.

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <regex>
#include <set>

#include "jobs/job.h"
#include "jobs/detail/job_json.h"

namespace qvx::jobs {
namespace {

// EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void. On
// bad text the test is marked failed and carries on with the zero time.
Timestamp at(std::string_view rfc3339) {
    auto t = ParseRFC3339(rfc3339);
    EXPECT_TRUE(t.has_value()) << rfc3339;
    return t.value_or(Timestamp{});
}

// The seconds are UTC and the offset only shifts what is printed: second 0 at -19800 seconds reads
// 18:30 on the day before. Nanoseconds count forward from the second even before 1970, so {-1,
// 999'999'999} is one nanosecond before the epoch.
TEST(Timestamp, FormatsInItsOwnOffsetWithTrimmedFraction) {
    struct Case {
        Timestamp t;
        std::string want;
    } cases[] = {
        {Timestamp{}, "0001-01-01T00:00:00Z"},
        {Timestamp{0, 0, 0}, "1970-01-01T00:00:00Z"},
        {Timestamp{0, 500'000'000, 3600}, "1970-01-01T01:00:00.5+01:00"},
        {Timestamp{-1, 999'999'999, 0}, "1969-12-31T23:59:59.999999999Z"},
        {Timestamp{0, 100, -(5 * 3600 + 30 * 60)}, "1969-12-31T18:30:00.0000001-05:30"},
        {Timestamp{1709208000, 120'000'000, 0}, "2024-02-29T12:00:00.12Z"},
        {Timestamp{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want);
}

TEST(Timestamp, ParsesStrictRFC3339) {
    EXPECT_TRUE(at("0001-01-01T00:00:00Z").IsZero());
    EXPECT_EQ(at("1970-01-01T01:00:00+01:00").unixSeconds, 0);
    EXPECT_EQ(at("1970-01-01T01:00:00+01:00").offsetSeconds, 3600);
    // The day after 29 February 2000, which exists because a century year divisible by 400 is a
    // leap year.
    EXPECT_EQ(at("2000-03-01T00:00:00Z").unixSeconds, 951868800);
    EXPECT_EQ(at("2026-05-01T10:00:00.123456789-03:00").nanos, 123456789);

    // Text that is kept as written, and text that comes back in its canonical form.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"2026-12-16T10:00:00.5+01:00", "2026-12-16T10:00:00.5+01:00"},
        {"2026-12-16T10:00:00.120Z", "2026-12-16T10:00:00.12Z"},
        {"2026-12-16T10:00:00.000Z", "2026-12-16T10:00:00Z"},
        {"2026-12-16T10:00:00+00:00", "2026-12-16T10:00:00Z"},
        {"2026-12-16T10:00:00.1234567891Z", "2026-12-16T10:00:00.123456789Z"},
        {"0000-01-01T00:30:00+01:00", "0000-01-01T00:30:00+01:00"},
    };
    // The round trip shows what a Timestamp retains: nine fraction digits at most, no trailing
    // zeros, and an offset of zero that prints as Z however it was written. The year 0000 case
    // falls in the year before once shifted to UTC, and must still print in its own offset.
    for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(at(c.in)), c.out) << c.in;

    // Covers days missing from their month, fields one past their range (a leap second's :60
    // included), wrong or lowercase separators, a missing zone, a point without digits, malformed
    // offsets, trailing text and fields short of digits.
    for (std::string_view bad : {"", "2026-02-29T00:00:00Z", "2024-02-30T00:00:00Z", "2026-13-01T00:00:00Z",
                                 "2026-00-01T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z",
                                 "2026-01-01T00:00:60Z", "2026-01-01 00:00:00Z", "2026-01-01t00:00:00Z",
                                 "2026-01-01T00:00:00", "2026-01-01T00:00:00z", "2026-01-01T00:00:00.Z",
                                 "2026-01-01T00:00:00+1:00", "2026-01-01T00:00:00+0100", "2026-01-01T00:00:00+24:00",
                                 "2026-01-01T00:00:00Zjunk", "26-01-01T00:00:00Z", "2026-1-01T00:00:00Z",
                                 "yesterday"})
        EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
}

// The calendar arithmetic must agree with the C library across the whole four-digit range.
TEST(Timestamp, AgreesWithCLibraryCalendar) {
    // The fixed seed repeats the same values on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937_64 rng(42);
    // Both ends are included. The upper one is the last second of the year 9999, beyond which %04d
    // would print five digits.
    std::uniform_int_distribution<std::int64_t> secs(Timestamp::kZeroUnixSeconds, 253402300799);
    for (int i = 0; i < 20000; ++i) {
        std::int64_t s = secs(rng);
        std::time_t t = static_cast<std::time_t>(s);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        Timestamp ts{s, 0, 0};
        // ASSERT stops at the first mismatch instead of reporting up to 20000 of them.
        ASSERT_EQ(FormatRFC3339(ts), buf);
        ASSERT_EQ(at(buf).unixSeconds, s);
    }
}

// Taking one nanosecond from 10 s borrows a whole second, giving 9 s and 999'999'999 ns, and the
// offset is carried along untouched. Adding 1'500'000'000 ns goes the other way, to 11 s and
// 500'000'000 ns.
TEST(Timestamp, ArithmeticAcrossSecondsAndRange) {
    Timestamp t{10, 0, 7200};
    Timestamp back = AddDuration(t, Duration(-1));
    EXPECT_EQ(back.unixSeconds, 9);
    EXPECT_EQ(back.nanos, 999'999'999);
    EXPECT_EQ(back.offsetSeconds, 7200);
    EXPECT_EQ(AddDuration(t, Seconds(90)).unixSeconds, 100);
    EXPECT_EQ(Sub(AddDuration(t, Duration(1'500'000'000)), t), Duration(1'500'000'000));
    // The zero time is further from today than a duration can reach.
    EXPECT_EQ(Sub(Timestamp{}, Timestamp::Now()), Duration::min());
    // Both directions clamp to the end of the range on their own side, so a difference too large
    // to hold keeps its sign.
    EXPECT_EQ(Sub(Timestamp::Now(), Timestamp{}), Duration::max());
}

// Leaves the request id, destination, source, error and warnings unset, so a test can see which
// keys vanish when empty. The creation time has a fraction and an offset of its own, which a
// conversion to UTC would lose.
Job sampleJob() {
    Job j;
    j.ID = "job_0123456789abcdef";
    j.Raw = Payload::FromBase64("G0A=");
    j.Status = JobStatus::Pending;
    j.MaxAttempts = 4;
    j.CreatedAt = at("2026-03-01T10:00:00.25+01:00");
    j.UpdatedAt = at("2026-03-01T10:00:01+01:00");
    j.NextAttemptAt = at("2026-03-01T10:00:02Z");
    return j;
}

// The request id, printer name and attempt count are written even when empty or zero; the target
// host, source, error and warnings are left out. The exact comparison also fixes the order of the
// keys.
TEST(JobJSON, CompactFormLeavesOutEmptyOptionalKeys) {
    Job j = sampleJob();
    std::string out;
    AppendJobJSON(out, j);
    EXPECT_EQ(out,
              R"({"id":"job_0123456789abcdef","requestId":"","printerName":"","rawBase64":"G0A=","status":"pending",)"
              R"("attempts":0,"maxAttempts":4,"createdAt":"2026-03-01T10:00:00.25+01:00",)"
              R"("updatedAt":"2026-03-01T10:00:01+01:00","nextAttemptAt":"2026-03-01T10:00:02Z"})");

    j.RequestID = "r<1>";
    j.Dest.PrinterName = " Caja & \"1\" ";
    j.Dest.TargetHost = "10.0.0.5";
    j.Source = "pos\n";
    j.Attempts = -2;
    j.Error = "dial tcp: timeout";
    j.Warnings = {"imagen > 576", ""};
    // AppendJobJSON adds to the end of the string, so the first result has to be cleared.
    out.clear();
    AppendJobJSON(out, j);
    EXPECT_EQ(out,
              R"({"id":"job_0123456789abcdef","requestId":"r\u003c1\u003e","printerName":" Caja \u0026 \"1\" ",)"
              R"("targetHost":"10.0.0.5","source":"pos\n","rawBase64":"G0A=","status":"pending","attempts":-2,)"
              R"("maxAttempts":4,"error":"dial tcp: timeout","warnings":["imagen \u003e 576",""],)"
              R"("createdAt":"2026-03-01T10:00:00.25+01:00","updatedAt":"2026-03-01T10:00:01+01:00",)"
              R"("nextAttemptAt":"2026-03-01T10:00:02Z"})");
}

TEST(JobJSON, SnapshotElementIsIndentedOneLevel) {
    Job j = sampleJob();
    j.Warnings = {"a", "b"};
    std::string out;
    // The opening brace has no indent of its own, so whoever writes the list must supply it. Keys
    // then sit at four spaces, list items at six and the closing brace at two.
    detail::AppendJobObject(out, j, detail::kSnapshotElement);
    EXPECT_EQ(out, "{\n"
                   "    \"id\": \"job_0123456789abcdef\",\n"
                   "    \"requestId\": \"\",\n"
                   "    \"printerName\": \"\",\n"
                   "    \"rawBase64\": \"G0A=\",\n"
                   "    \"status\": \"pending\",\n"
                   "    \"attempts\": 0,\n"
                   "    \"maxAttempts\": 4,\n"
                   "    \"warnings\": [\n"
                   "      \"a\",\n"
                   "      \"b\"\n"
                   "    ],\n"
                   "    \"createdAt\": \"2026-03-01T10:00:00.25+01:00\",\n"
                   "    \"updatedAt\": \"2026-03-01T10:00:01+01:00\",\n"
                   "    \"nextAttemptAt\": \"2026-03-01T10:00:02Z\"\n"
                   "  }");
}

TEST(JobJSON, DecodeReadsEveryFieldBack) {
    Job j = sampleJob();
    j.RequestID = "r";
    j.Dest.PrinterName = "  P ";
    j.Dest.TargetHost = "h";
    j.Source = "s";
    j.Attempts = 3;
    j.Error = "e<";
    j.Warnings = {"w1", "w2"};
    std::string text = "[";
    detail::AppendJobObject(text, j, detail::kSnapshotElement);
    // A null element keeps its place as an empty optional instead of being dropped, hence the size
    // of 2 below.
    text += ",null]";
    auto got = detail::DecodeSnapshot(text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    ASSERT_TRUE((*got)[0].has_value());
    EXPECT_FALSE((*got)[1].has_value());
    const Job& r = *(*got)[0];
    std::string a, b;
    // Writing both jobs out again compares all the keys in use at once. A field the writer does
    // not emit would go unnoticed here.
    AppendJobJSON(a, j);
    AppendJobJSON(b, r);
    EXPECT_EQ(a, b);
    EXPECT_EQ(r.CreatedAt.offsetSeconds, 3600);
}

// A named printer's job keeps the installed printer it stood for, under its own key and only
// when there is one; the snapshot gives it back and the spooler and the printer lock use it.
TEST(JobJSON, SystemPrinterOfANamedPrinter) {
    Job j = sampleJob();
    j.Dest.PrinterName = "Caja 1";
    j.Dest.SystemPrinter = "EPSON TM-T20";
    std::string out;
    AppendJobJSON(out, j);
    // The match spans both neighbouring keys, so it also pins where the key stands when target
    // host and source are empty.
    EXPECT_NE(out.find(R"("printerName":"Caja 1","impresoraSistema":"EPSON TM-T20","rawBase64")"), std::string::npos)
        << out;
    std::string text = "[";
    detail::AppendJobObject(text, j, detail::kSnapshotElement);
    text += "]";
    auto got = detail::DecodeSnapshot(text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE((*got)[0].has_value());
    EXPECT_EQ((*got)[0]->Dest, j.Dest);
    EXPECT_EQ(j.Dest.SpoolerName(), "EPSON TM-T20");
    // Two jobs reaching the same installed printer, one by its given name and one directly, must
    // get the same lock key. The extra parentheses keep the macro from splitting its arguments at
    // the commas inside the braces.
    EXPECT_EQ(j.Dest.LockKey(), (Destination{"EPSON TM-T20", ""}.LockKey()));

    j.Dest.SystemPrinter.clear();
    out.clear();
    AppendJobJSON(out, j);
    EXPECT_EQ(out.find("impresoraSistema"), std::string::npos) << out;
    EXPECT_EQ(j.Dest.SpoolerName(), "Caja 1");
    // A target host decides the key even when printer names are given too.
    EXPECT_EQ((Destination{"Caja 1", "10.0.0.5", "EPSON"}.LockKey()), "tcp:10.0.0.5");
}

TEST(JobJSON, PayloadTextFromAFileIsGivenBackAsWritten) {
    // The file's JSON string, the bytes it decodes to (or the decoder's message), and the
    // answer's JSON string: the standard encoding, texts that decode but are not the standard
    // encoding of their bytes, and texts that are not base64 at all.
    struct Case {
        std::string json;
        std::string bytes;
        std::string error;
    };
    // In "G0B=" the symbols are worth 6, 52 and 1; their 18 bits give 0x1b and 0x40 and leave two
    // bits, 01, that the standard encoding would have as 00. For "G0A" the message points to the
    // start of the unfinished group, not to the end of the text.
    const Case cases[] = {
        {R"("G0A=")", "\x1b@", ""},
        {R"("")", "", ""},
        {R"("G0B=")", "\x1b@", ""},                 // stray bits in the last symbol
        {R"("AQ\nID\r\n")", "\x01\x02\x03", ""},  // line breaks
        {R"("e*==")", "", "illegal base64 data at input byte 1"},
        {R"("G0A")", "", "illegal base64 data at input byte 0"},
        {R"("\u003c\u0026x")", "", "illegal base64 data at input byte 0"},
    };
    for (const auto& c : cases) {
        auto got = detail::DecodeSnapshot(R"([{"id":"a","rawBase64":)" + c.json + "}]");
        // Bad base64 does not fail the snapshot: the job is still loaded, and the error appears
        // only when Bytes is asked for.
        ASSERT_TRUE(got.has_value()) << c.json;
        const Job& j = *got->at(0);
        auto bytes = j.Raw.Bytes();
        if (c.error.empty()) {
            ASSERT_TRUE(bytes.has_value()) << c.json;
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.bytes) << c.json;
        } else {
            ASSERT_FALSE(bytes.has_value()) << c.json;
            EXPECT_EQ(bytes.error().message(), c.error);
        }
        std::string compact, element;
        AppendJobJSON(compact, j);
        // The trailing comma makes the match cover the whole value, so text added after it would
        // be caught.
        EXPECT_NE(compact.find(R"("rawBase64":)" + c.json + ","), std::string::npos) << compact;
        detail::AppendJobObject(element, j, detail::kSnapshotElement);
        EXPECT_NE(element.find(R"("rawBase64": )" + c.json + ",\n"), std::string::npos) << element;
    }
    // Bytes given by a caller are written in the standard encoding.
    const std::uint8_t raw[] = {0x1b, 0x40, 0xff};
    // The third byte is chosen to bring in a slash, which must be written in the standard alphabet
    // and without a JSON escape.
    EXPECT_EQ(Payload(raw).Base64(), "G0D/");
    EXPECT_EQ(Payload(raw), Payload::FromBase64("G0D/"));
}

TEST(JobJSON, DecodeIsLenientAboutKeysAndStrictAboutTypes) {
    auto decode = [](std::string_view text) { return detail::DecodeSnapshot(text); };

    auto empty = decode("null");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    // Keys match in any letter case, unknown ones are skipped however deep their value, and a null
    // string or warning reads as empty. The status and the source each come twice, and -0 must
    // pass as an integer.
    auto lenient = decode(R"([{"ID":"a","Status":"done","MAXATTEMPTS":3,"extra":{"deep":[1,{"x":null}]},)"
                          R"("source":null,"warnings":["w",null],"\u017fource":"long s","attempts":-0,)"
                          R"("updatedat":"2026-01-01T00:00:00Z","status":"error"}])");
    ASSERT_TRUE(lenient.has_value()) << lenient.error().message();
    const Job& j = *(*lenient)[0];
    EXPECT_EQ(j.ID, "a");
    EXPECT_EQ(j.Status, JobStatus::Error);  // a later key wins
    EXPECT_EQ(j.MaxAttempts, 3);
    EXPECT_EQ(j.Source, "long s");  // U+017F folds onto "s"
    EXPECT_EQ(j.Warnings, (std::vector<std::string>{"w", ""}));
    EXPECT_TRUE(j.CreatedAt.IsZero());  // missing timestamp: the zero time
    EXPECT_EQ(j.UpdatedAt.unixSeconds, 1767225600);

    // 1.0 and 1e2 are refused although their values are whole, and 9223372036854775808 is one more
    // than a signed 64-bit integer holds. In the last text the first job is good, yet the bad date
    // in the second fails the whole snapshot.
    for (std::string_view bad : {
             "", "   ", "{}", "\"jobs\"", "[", "[]x", "[1]", "[[]]", R"([{"id":5}])", R"([{"status":true}])",
             R"([{"attempts":"1"}])", R"([{"attempts":1.5}])", R"([{"attempts":1.0}])", R"([{"attempts":1e2}])",
             R"([{"maxAttempts":9223372036854775808}])", R"([{"createdAt":"yesterday"}])", R"([{"createdAt":0}])",
             R"([{"updatedAt":"2026-01-01T00:00:00"}])", R"([{"warnings":"a"}])", R"([{"warnings":[1]}])",
             R"([{"id":"a"},{"id":"b","nextAttemptAt":"2026-02-30T00:00:00Z"}])"})
        EXPECT_FALSE(decode(bad).has_value()) << bad;
}

// Twenty is the four characters of the prefix plus sixteen digits. regex_match must cover the
// whole string, so a longer id fails too.
TEST(JobID, RandomIdsAreTwentyLowercaseHexCharacters) {
    const std::regex shape("job_[0-9a-f]{16}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = newJobID();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    // The set drops repeats, so a smaller size means an id came up twice. With 64 random bits,
    // some 500,000 pairs against 2^64 values make a chance repeat negligible.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Status, OnlyTheThreeFinalStatusesAreTerminal) {
    for (std::string_view s : {"done", "error", "canceled"}) EXPECT_TRUE(isTerminal(ParseStatus(s))) << s;
    // Matching is exact: another letter case, a trailing space or the spelling with two l's is not
    // a final status.
    for (std::string_view s : {"pending", "printing", "Done", "done ", "", "cancelled"})
        EXPECT_FALSE(isTerminal(ParseStatus(s))) << s;
    for (std::string_view s : {"pending", "printing", "done", "error", "canceled"})
        EXPECT_EQ(StatusName(ParseStatus(s)), s);
    // Unknown text maps to a value of its own, which the checks above show is not terminal.
    for (std::string_view s : {"Done", "done ", "", "cancelled"}) EXPECT_EQ(ParseStatus(s), JobStatus::Unrecognised) << s;
}

}  // namespace
}  // namespace qvx::jobs
