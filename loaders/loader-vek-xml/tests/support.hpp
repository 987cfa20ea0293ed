#pragma once
// Small project fixtures shared by the reader and loader tests.

#include "wirebench/loaders/vek/project.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::loaders::vek::testing {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A project of in-memory documents; each must parse.
inline VekProject project_of(std::initializer_list<std::string_view> documents) {
    VekProject project;
    for (std::string_view d : documents) {
        auto one = load_project_bytes(bytes_of(d));
        EXPECT_TRUE(one.has_value());
        if (one) merge_project(project, std::move(*one));
    }
    return project;
}

// The Marker texts of a section's documents, in order.
inline std::vector<std::string> markers(const VekProject& project, std::string_view section) {
    std::vector<std::string> out;
    const auto it = project.sections.find(section);
    if (it == project.sections.end()) return out;
    for (const auto& doc : it->second) out.push_back(child_text(doc->document_element(), "Marker"));
    return out;
}

}  // namespace wb::loaders::vek::testing
