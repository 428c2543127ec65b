// Compiles the generated key messages into the library until the identity module lands.
#include "libp2p/proto/keys.pb.h"
