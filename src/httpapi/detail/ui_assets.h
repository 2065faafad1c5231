#pragma once
// The status page's files, compiled into the executable from src/httpapi/ui/ at build time
// (cmake/embed_files.cmake writes the table).

#include <span>
#include <string_view>

namespace qvx::httpapi::ui {

struct Asset {
    std::string_view name;         // file name under /ui/, "index.html" included
    std::string_view contentType;  // with the charset for text
    std::string_view body;
};

std::span<const Asset> Assets();

}  // namespace qvx::httpapi::ui
