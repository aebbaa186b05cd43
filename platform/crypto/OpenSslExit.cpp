// OpenSSL frees its global tables from an exit handler. The socket pool is never stopped (sockets
// may still close during exit), so a pool thread in the middle of a handshake when the program
// returns from main would read freed tables. The tables are kept instead: the process is ending
// and the memory goes with it.

#include <openssl/crypto.h>

namespace kavlo {
namespace {

[[maybe_unused]] const bool kKeepOpenSslTablesAtExit = [] {
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}();

}  // namespace
}  // namespace kavlo
