// CurveZMQ keys and certificate files.
#include "keys.h"

#include <cstring>
#include <zmq.h>

namespace pelorin {

namespace {

// ZeroMQ's RFC 32 alphabet, in the order of the digits' values.
const char Z85_DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                          ".-:+=^!/*?&<>()[]{}@%$#";

// The explicit test for '\0' is needed because strchr also finds the terminating null, which would
// come back as digit 85. So 'a' gives 10, and a character outside the alphabet gives -1.
int z85_value(char c)
{
    const char *const found = c == '\0' ? nullptr : std::strchr(Z85_DIGITS, c);
    return found == nullptr ? -1 : static_cast<int>(found - Z85_DIGITS);
}

// Writes that the compiler must not drop as dead stores.
void wipe_bytes(void *bytes, std::size_t size)
{
    // Writes through a volatile pointer count as observable, so they stay even when the buffer is
    // about to be released.
    volatile unsigned char *p = static_cast<volatile unsigned char *>(bytes);
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

// The '\r' lets files with CRLF line ends parse, since lines are split at '\n' alone.
const char *const ZPL_SPACE = " \t\r";

std::string zpl_trimmed(const std::string &text)
{
    const std::size_t first = text.find_first_not_of(ZPL_SPACE);
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(ZPL_SPACE) - first + 1);
}

// A ZPL value: quoted with " or ', or bare up to a space or a comment.
bool zpl_value(const std::string &text, std::string &value)
{
    if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
        // The value ends at the next quote of the same kind, and only blanks may follow it: even a
        // comment after the closing quote makes the value invalid.
        const std::size_t close = text.find(text[0], 1);
        if (close == std::string::npos ||
            text.find_first_not_of(ZPL_SPACE, close + 1) != std::string::npos) {
            return false;
        }
        value = text.substr(1, close - 1);
        return true;
    }
    // '#' is also a Z85 digit, so a bare key that contains one is cut short here and then fails
    // the length check in decode_key.
    value = text.substr(0, text.find_first_of(" \t#"));
    return true;
}

}  // namespace

void SecretKey::wipe()
{
    wipe_bytes(bytes_.data(), bytes_.size());
}

void wipe_text(std::string &text)
{
    // Overwrites before clear(), which resets the length but need not touch the characters.
    if (!text.empty()) {
        wipe_bytes(&text[0], text.size());
    }
    text.clear();
}

// Turns 40 characters into 32 bytes, five characters to four bytes. On false, the groups before
// the bad one have already been written to key.
bool decode_key(const std::string &text, std::uint8_t *key)
{
    if (text.size() != CURVE_KEY_TEXT_SIZE) {
        return false;
    }
    for (std::size_t group = 0; group < CURVE_KEY_TEXT_SIZE / 5; ++group) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 5; ++i) {
            const int digit = z85_value(text[group * 5 + i]);
            if (digit < 0) {
                return false;
            }
            // Five digits reach 85^5 - 1 = 4437053124, more than 32 bits hold, hence the 64-bit
            // value and the range check below.
            value = value * 85 + static_cast<std::uint64_t>(digit);
        }
        if (value > 0xFFFFFFFFu) {
            return false;
        }
        // Most significant byte first: "00011" is 1 * 85 + 1 = 86, stored as 0, 0, 0, 86.
        for (std::size_t i = 0; i < 4; ++i) {
            key[group * 4 + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
        }
    }
    return true;
}

std::string encode_key(const std::uint8_t *key)
{
    std::string text;
    for (std::size_t group = 0; group < CURVE_KEY_SIZE / 4; ++group) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            value = value << 8 | key[group * 4 + i];
        }
        char digits[5];
        // Remainders come out lowest digit first, so the group is filled from its end; leading
        // zeros are kept and each group is five characters.
        for (int i = 4; i >= 0; --i) {
            digits[i] = Z85_DIGITS[value % 85];
            value /= 85;
        }
        text.append(digits, sizeof digits);
    }
    return text;
}

// Gives an all-zero key when the derivation fails, also overwriting what a failed decode left
// behind.
CurveKey public_key_of(const SecretKey &secret)
{
    // libzmq's own derivation, on the libsodium it is built with.
    std::string secret_text = encode_key(secret.data());
    char public_text[CURVE_KEY_TEXT_SIZE + 1] = {0};
    CurveKey key{};
    if (zmq_curve_public(public_text, secret_text.c_str()) != 0 ||
        !decode_key(public_text, key.data())) {
        key.fill(0);
    }
    wipe_text(secret_text);
    return key;
}

// Returns an empty string on success, else the reason. The certificate is reset first, but after a
// failure it may hold the keys read so far.
std::string parse_certificate(const std::string &text, Certificate &certificate)
{
    certificate = Certificate();
    std::string section;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // On a last line without '\n', end is npos and substr stops at the end of the text.
        const std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        const std::string content = zpl_trimmed(line);
        if (content.empty() || content[0] == '#') {
            continue;
        }
        // Reading line[0] is valid because content, cut from line, is not empty.
        if (line[0] != ' ' && line[0] != '\t') {
            // A section's name stands at the left edge; its names are indented.
            section = content;
            continue;
        }
        const std::size_t equals = content.find('=');
        // Other sections and unknown names are skipped, not treated as errors.
        if (section != "curve" || equals == std::string::npos) {
            continue;
        }
        const std::string name = zpl_trimmed(content.substr(0, equals));
        const bool is_public = name == "public-key";
        if (!is_public && name != "secret-key") {
            continue;
        }
        bool &has = is_public ? certificate.has_public : certificate.has_secret;
        if (has) {
            return "it holds its " + name + " twice";
        }
        std::string value;
        const bool decoded = zpl_value(zpl_trimmed(content.substr(equals + 1)), value) &&
                             decode_key(value, is_public ? certificate.public_key.data()
                                                         : certificate.secret_key.data());
        // Comes before the check so that a rejected value is wiped too.
        wipe_text(value);
        if (!decoded) {
            return "its " + name + " is not 40 Z85 characters";
        }
        has = true;
    }
    if (!certificate.has_public && !certificate.has_secret) {
        return "it holds no key in a curve section";
    }
    if (certificate.has_secret) {
        // A secret key alone is enough, as its public key is derived; a public key alone is
        // accepted as it stands.
        const CurveKey derived = public_key_of(certificate.secret_key);
        if (certificate.has_public && derived != certificate.public_key) {
            return "its public-key does not match its secret-key";
        }
        certificate.public_key = derived;
        certificate.has_public = true;
    }
    return std::string();
}

std::string certificate_text(const CurveKey &public_key, const SecretKey *secret)
{
    std::string text = "#   ****  Generated by PelorinKeygen  ****\n";
    text += secret != nullptr
                ? "#   ZeroMQ CURVE **Secret** Certificate\n"
                  "#   DO NOT PROVIDE THIS FILE TO OTHER USERS nor change its "
                  "permissions.\n"
                : "#   ZeroMQ CURVE Public Certificate\n"
                  "#   Exchange securely, or use a secure mechanism to verify the "
                  "contents\n"
                  "#   of this file after exchange. Store public certificates in your "
                  "home\n"
                  "#   directory, in the .curve subdirectory.\n";
    // The layout is what parse_certificate expects: section names at the left edge, keys indented,
    // and values quoted because a key may contain '#'.
    text += "\nmetadata\ncurve\n    public-key = \"" + encode_key(public_key.data()) + "\"\n";
    if (secret != nullptr) {
        std::string secret_text = encode_key(secret->data());
        text += "    secret-key = \"" + secret_text + "\"\n";
        wipe_text(secret_text);
    }
    return text;
}

}  // namespace pelorin
