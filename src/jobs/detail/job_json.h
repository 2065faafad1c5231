#pragma once
// The two layouts of a job's JSON object (compact for HTTP bodies, indented for the snapshot
// file) and the strict reader of the snapshot file. Internal to the jobs module and its tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "jobs/job.h"

namespace qvx::jobs::detail {

// What goes before each member, before each warning, before the closing "]" and "}", and
// after each key.
struct JobLayout {
    std::string_view member;
    std::string_view item;
    std::string_view closeList;
    std::string_view closeObject;
    std::string_view colon;
};

inline constexpr JobLayout kCompact{"", "", "", "", ":"};
// An element of the snapshot array: two spaces per level, the object itself one level deep.
inline constexpr JobLayout kSnapshotElement{"\n    ", "\n      ", "\n    ", "\n  ", ": "};

// When rawBase64At is given, the payload's text is left out ("rawBase64": "") and
// rawBase64At receives the offset in `out` where it belongs (just past the opening quote).
void AppendJobObject(std::string& out, const Job& job, const JobLayout& layout, std::size_t* rawBase64At = nullptr);

// Decodes snapshot text: a JSON array of job objects, or null. A null element is returned as
// nothing. Keys match without regard to case and unknown keys are ignored; a value of the
// wrong type or a timestamp that is not RFC 3339 fails the whole text.
Result<std::vector<std::optional<Job>>> DecodeSnapshot(std::string_view text);

}  // namespace qvx::jobs::detail
