/*
 * Derives Ed25519 key pairs from 32-byte seeds through libsodium and makes detached signatures
 * with them. The Base64 overload decodes its seed and passes it to the byte overload, and the
 * three named pairs are built that way on first use and then kept. The same seed gives the same
 * pair, so signatures are repeatable from run to run.
 */
#include "testSigning.h"

#include <sodium.h>

#include <stdexcept>

#if !defined(TARNWICK_TEST_RELEASE_SEED) || !defined(TARNWICK_TEST_QA_SEED) || \
    !defined(TARNWICK_TEST_NEXT_SEED)
#error "the test key seeds come from tests/keys through CMake"
#endif

KeyPair keyPairFromSeed(const Bytes& seed) {
    // A repeated call returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    // The derivation below is given no length and reads 32 bytes regardless.
    if (seed.size() != crypto_sign_SEEDBYTES) throw std::runtime_error("seed is not 32 bytes");
    KeyPair pair{Bytes(crypto_sign_PUBLICKEYBYTES), Bytes(crypto_sign_SECRETKEYBYTES)};
    crypto_sign_seed_keypair(pair.publicKey.data(), pair.secretKey.data(), seed.data());
    return pair;
}

KeyPair keyPairFromSeed(const std::string& seedBase64) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    Bytes seed(crypto_sign_SEEDBYTES);
    size_t length = 0;
    // With no ignore set and no end pointer, a stray character fails the decoding; the length
    // check then catches a seed that is too short.
    if (sodium_base642bin(seed.data(), seed.size(), seedBase64.data(), seedBase64.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != seed.size())
        throw std::runtime_error("test seed is not Base64 of 32 bytes");
    return keyPairFromSeed(seed);
}

const KeyPair& releaseKeys() {
    static const KeyPair keys = keyPairFromSeed(std::string(TARNWICK_TEST_RELEASE_SEED));
    return keys;
}

const KeyPair& qaKeys() {
    static const KeyPair keys = keyPairFromSeed(std::string(TARNWICK_TEST_QA_SEED));
    return keys;
}

const KeyPair& nextKeys() {
    static const KeyPair keys = keyPairFromSeed(std::string(TARNWICK_TEST_NEXT_SEED));
    return keys;
}

Bytes sign(const std::string& message, const KeyPair& keys) {
    Bytes signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         keys.secretKey.data());
    return signature;
}

