// Fuzzes the signer-arrangement file reader (see ws_file_roundtrip.hpp for what is checked).
#include "ws_file_roundtrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return ws_file_roundtrip(pelun_pos::ws_boot::decode_signer_set_file, pelun_pos::ws_boot::encode_signer_set_file, data, size);
}
