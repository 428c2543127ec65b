#include "pelun-crypto/src/mldsa65/dispatch.hpp"
namespace pelun_crypto::mldsa65::avx2 {
const Backend BACKEND = portable::BACKEND;
}
