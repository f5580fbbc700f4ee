// Signing with the private halves of the tests' keys (tests/keys), the way
// a publisher signs a package; the public half of test-release is the
// build's release key.
#pragma once

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

struct KeyPair {
    Bytes publicKey;
    Bytes secretKey;
};

KeyPair keyPairFromSeed(const Bytes& seed);
KeyPair keyPairFromSeed(const std::string& seedBase64);
const KeyPair& releaseKeys();
const KeyPair& qaKeys();
const KeyPair& nextKeys();
Bytes sign(const std::string& message, const KeyPair& keys);
