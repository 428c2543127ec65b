// Fuzzes the checkpoint envelope file reader (see ws_file_roundtrip.hpp for what is checked).
#include "ws_file_roundtrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return ws_file_roundtrip(pelun_pos::ws_boot::decode_envelope_file, pelun_pos::ws_boot::encode_envelope_file, data, size);
}
