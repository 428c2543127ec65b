// Fuzzes the JSON reader: whatever it accepts must be written back to a text that reads as the same
// value, and the writer's text must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pelun-pos-node/src/rpc/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using pelun_pos::rpc::parse_json;
    auto first = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!first.ok()) return 0;
    const std::string text = first->to_string();
    auto second = parse_json(text);
    if (!second.ok()) std::abort();
    if (!(*second == *first)) std::abort();
    if (second->to_string() != text) std::abort();
    return 0;
}
