// PelorinKeygen NAME: makes a CurveZMQ key pair for a Pelorin server or
// client, as the certificate files that CZMQ's zcert and pyzmq's zmq.auth
// read and write: NAME.key (the public key, to hand to the other side) and
// NAME.key_secret (both keys, to keep). Prints the public key. Never
// overwrites a file: a secret key that is lost cannot be made again.
#include "keys.h"
#include "platform.h"

#include <cstdio>
#include <string>
#include <zmq.h>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: PelorinKeygen NAME\n"
                         "  writes NAME.key (public) and NAME.key_secret (keep it to yourself)\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-') {
        return usage();
    }
    const std::string name = argv[1];
    const std::string public_file = name + ".key";
    const std::string secret_file = name + ".key_secret";
    // libzmq's own pair, from libsodium's random source.
    char public_text[pelorin::CURVE_KEY_TEXT_SIZE + 1];
    char secret_text[pelorin::CURVE_KEY_TEXT_SIZE + 1];
    pelorin::CurveKey public_key{};
    pelorin::SecretKey secret_key;
    const bool made = zmq_curve_keypair(public_text, secret_text) == 0 &&
                      pelorin::decode_key(public_text, public_key.data()) &&
                      pelorin::decode_key(secret_text, secret_key.data());
    std::string wipe(secret_text, sizeof secret_text);
    pelorin::wipe_text(wipe);
    for (char &c : secret_text) {
        *static_cast<volatile char *>(&c) = 0;
    }
    if (!made) {
        std::fprintf(stderr, "PelorinKeygen: this build cannot make CurveZMQ keys\n");
        return 1;
    }
    std::string secret_certificate = pelorin::certificate_text(public_key, &secret_key);
    const pelorin::FileMade secret = pelorin::make_new_file(secret_file, secret_certificate, true);
    pelorin::wipe_text(secret_certificate);
    if (secret != pelorin::FileMade::made) {
        std::fprintf(stderr, "PelorinKeygen: %s %s; nothing was written\n", secret_file.c_str(),
                     secret == pelorin::FileMade::exists ? "exists already" : "cannot be written");
        return 1;
    }
    const pelorin::FileMade public_made =
        pelorin::make_new_file(public_file, pelorin::certificate_text(public_key, nullptr), false);
    if (public_made != pelorin::FileMade::made) {
        // Half a pair is no use: the secret file goes again.
        pelorin::remove_file(secret_file);
        std::fprintf(stderr, "PelorinKeygen: %s %s; nothing was written\n", public_file.c_str(),
                     public_made == pelorin::FileMade::exists ? "exists already"
                                                              : "cannot be written");
        return 1;
    }
    std::printf("%s\n", public_text);
    std::fprintf(stderr, "wrote %s (public: give it to the other side) and %s (secret: keep it)\n",
                 public_file.c_str(), secret_file.c_str());
    return 0;
}
