// multistream-select 1.0: each message is a varint length, the text and a newline (counted in the
// length). The dialer proposes protocol ids one at a time; the listener echoes an accepted id or
// answers "na".
#pragma once
#include <string>
#include <vector>

#include "libp2p/src/byte_stream.hpp"

namespace libp2p::multistream {

inline constexpr char kHeader[] = "/multistream/1.0.0";
inline constexpr std::size_t kMaxMessage = 1024;  // longest message accepted, newline included
inline constexpr int kMaxProposals = 32;           // proposals a listener answers on one stream

pelun::Bytes encode(std::string_view text);
// Decodes one whole message (its varint length included) into its text; for tests and fuzzing.
pelun::Result<std::string, std::string> decode(pelun::ByteView msg);

Task<StreamResult<std::string>> read_message(ByteStream& s);

// Listener: answers proposals until one of `supported` comes, which it returns.
Task<StreamResult<std::string>> listen(ByteStream& s, const std::vector<std::string>& supported);
// Dialer, one round trip per proposal: returns the first protocol the listener accepts, or an
// Unsupported error when it accepts none.
Task<StreamResult<std::string>> select(ByteStream& s, const std::vector<std::string>& protocols);
// Dialer, lazy form: the bytes to send first (header and proposal), and the check of the answer
// that runs before the first read.
pelun::Bytes lazy_proposal(std::string_view protocol);
Task<StreamResult<pelun::Unit>> lazy_confirm(ByteStream& s, const std::string& protocol);

}  // namespace libp2p::multistream
