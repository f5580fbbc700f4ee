/*
 * Checks how an Ed25519 package signature is judged, from decoding its text, through rebuilding
 * the signed statement out of the announced version, digest and size, to trying the trusted keys.
 * The tests sign statements spelled out here rather than ones made by signedStatement, so a change
 * of format shows up as a mismatch. Refusals carry code 4, and the message tells an undecodable
 * signature from one that no key verifies. In QA mode one more key comes from an environment
 * variable, which is state of the whole process, so tests set or clear it through a ScopedEnv
 * before they verify.
 */
#include "packageSignature.h"

#include "entryFailure.h"
#include "entryText.h"
#include "testSigning.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <sodium.h>
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---- Helpers that do not use the code under test -----------------------------------

std::string base64Of(const unsigned char* bytes, size_t count, int variant) {
    // The length libsodium gives includes the terminating zero: 64 bytes with padding take 88
    // characters, so 89 here. The resize below cuts the text back to its characters.
    std::string text(sodium_base64_encoded_len(count, variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, count, variant);
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::string base64Of(const Bytes& bytes, int variant) {
    return base64Of(bytes.data(), bytes.size(), variant);
}

// Turns each char into one UTF-16 unit without decoding, which is right for ASCII alone.
std::wstring widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// Known answers computed with Python's hashlib.
const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// ---- unbase64 --------------------------------------------------------------------------

TEST(Unbase64, DecodesBothAlphabetsWithAndWithoutPadding) {
    struct Case {
        std::string text;
        Bytes expected;
    };
    // The expected size is also the length asked for, and the decoder must hit it exactly. Padding
    // may be whole, partial or absent, and both alphabets may mix in one text. "+/+/" is the
    // values 62, 63, 62, 63, whose 24 bits regroup as fb ff bf; "-" and "_" stand for the same 62
    // and 63.
    const Case cases[] = {
        {"TWFu", {'M', 'a', 'n'}},
        {"TWE=", {'M', 'a'}},
        {"TWE", {'M', 'a'}},
        {"TQ==", {'M'}},
        {"TQ", {'M'}},
        {"TQ=", {'M'}},
        {"+/+/", {0xfb, 0xff, 0xbf}},
        {"-_-_", {0xfb, 0xff, 0xbf}},
        {"+_-/", {0xfb, 0xff, 0xbf}},
        {"-_8=", {0xfb, 0xff}},
        {"-_8", {0xfb, 0xff}},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
         {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
         {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unbase64(c.text, c.expected.size()), c.expected) << "'" << c.text << "'";
}

TEST(Unbase64, RoundTripsEncodingsMadeByAnotherEncoder) {
    Bytes bytes(64);
    // Runs from 255 down to 66 without wrapping. The first two Base64 characters are both value
    // 63, so the standard and URL-safe texts really differ.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(255 - i * 3);
    for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                        sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING}) {
        const std::string text = base64Of(bytes, variant);
        EXPECT_EQ(unbase64(text, 64), bytes) << text;
    }
}

TEST(Unbase64, AnyOtherLengthGivesNothing) {
    struct Case {
        std::string text;
        size_t expectedLength;
    };
    // A wrong length is answered with empty Bytes, not with a cut or filled result, whether the
    // text holds too much ("TWFu" is 3 bytes, 2 asked) or too little (4 asked). Empty Bytes is the
    // sign of failure, so asking for 0 cannot tell success from refusal.
    const Case cases[] = {
        {"TWFu", 2},
        {"TWFu", 4},
        {"TWFu", 0},
        {"TWE=", 3},
        {"TQ", 2},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 31},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 33},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 64},
        {"", 32},
        {"", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unbase64(c.text, c.expectedLength), Bytes())
            << "'" << c.text << "' as " << c.expectedLength << " bytes";
}

TEST(Unbase64, InvalidCharactersGiveNothing) {
    const std::string cases[] = {
        "TW*u",
        "T!Fu",
        "TWF.",
        "TWF~",
        "TW%u",
        "TW\x80u",
        "\xffWFu",
        "TWFu\xd0\x97",
        "TWFu,WFu",
    };
    for (const std::string& text : cases) {
        // Asking for 3 catches a decoder that stops at the bad character and returns what came
        // before: "TWFu," already holds 3 good bytes. Asking for 6 covers the length that eight
        // characters would give if each of them counted.
        EXPECT_EQ(unbase64(text, 3), Bytes()) << "'" << text << "'";
        EXPECT_EQ(unbase64(text, 6), Bytes()) << "'" << text << "'";
    }
}

// ---- unhex -----------------------------------------------------------------------------

TEST(Unhex, ReadsPairsInEitherCase) {
    struct Case {
        std::string text;
        Bytes expected;
    };
    const Case cases[] = {
        {"00", {0x00}},
        {"ff", {0xff}},
        {"FF", {0xff}},
        {"0a", {0x0a}},
        {"a0", {0xa0}},
        {"09af", {0x09, 0xaf}},
        {"AbCdEf", {0xab, 0xcd, 0xef}},
        {"deadBEEF", {0xde, 0xad, 0xbe, 0xef}},
        {"0123456789abcdefABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef}},
    };
    for (const Case& c : cases) EXPECT_EQ(unhex(c.text), c.expected) << "'" << c.text << "'";
}

// The 256 values use each pairing of two hex digits, so a digit misread in either position would
// show.
TEST(Unhex, RoundTripsEveryByteValue) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(unhex(hexOf(all)), all);
    EXPECT_EQ(unhex(upper(hexOf(all))), all);
}

TEST(Unhex, OddEmptyOrNonHexGivesNothing) {
    // The texts of even length must fail for their characters, not their count. "1\0" is built
    // with an explicit length of 2 so that its zero byte is kept, and the last text is 31 good
    // digits and a "g", which puts the fault in the very last place.
    const std::string cases[] = {
        "",
        "0",
        "abc",
        "00112",
        // The characters next to the digit and letter ranges.
        "/0", "0/", ":0", "0:", "@0", "G0", "0G", "`0", "g0", "0g",
        "0x12",
        "12 4",
        " 1234 ",
        "zz",
        "\xff\xff",
        "\xc1\xc2",  // 'A' and 'B' with the high bit set
        std::string("1\0", 2),
        std::string("00112233445566778899aabbccddeef") + "g",
    };
    for (const std::string& text : cases) EXPECT_EQ(unhex(text), Bytes()) << "'" << text << "'";
}

// ---- signedStatement -------------------------------------------------------------------

std::string statementText(const std::string& version, const std::string& digest,
                          const std::string& size) {
    return "tarnwick-launcher-package/v1\nversion=" + version +
           "\nplatform=windows\nkind=payload\nsha256=" + digest + "\nsize=" + size;
}

TEST(SignedStatement, IsSixLinesJoinedByLineFeeds) {
    // Written out in full instead of through statementText, so that the two spellings cannot drift
    // together.
    EXPECT_EQ(signedStatement("1.2.3", abcDigest, 1048576),
              std::string("tarnwick-launcher-package/v1\n"
                          "version=1.2.3\n"
                          "platform=windows\n"
                          "kind=payload\n"
                          "sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
                          "size=1048576"));
}

TEST(SignedStatement, VersionIsNormalised) {
    // Blanks go before the leading v is looked for, as "\t v1.2.3\r\n" shows. One v or V at the
    // front is dropped, a later one stays ("1.v2"), and the rest is lower-cased.
    const std::pair<std::string, std::string> cases[] = {
        {"1.2.3", "1.2.3"},
        {"v1.2.3", "1.2.3"},
        {"V1.2.3", "1.2.3"},
        {" 1.2.3 ", "1.2.3"},
        {"\t v1.2.3\r\n", "1.2.3"},
        {" V1.2.3\n", "1.2.3"},
        {"vv1.2.3", "v1.2.3"},  // one leading v only
        {"1.2.3-RC1", "1.2.3-rc1"},
        {"1.v2", "1.v2"},
        {"", ""},
    };
    for (const auto& [version, normal] : cases)
        EXPECT_EQ(signedStatement(version, abcDigest, 7), statementText(normal, abcDigest, "7"))
            << "'" << version << "'";
}

TEST(SignedStatement, DigestIsTrimmedAndLowerCasedOnly) {
    // Blanks are cut at the ends alone; the one inside "AB CD" stays. The digest's form is not
    // judged at this point, so an empty or wrong one simply gives a statement that a good
    // signature will not match.
    const std::pair<std::string, std::string> cases[] = {
        {abcDigest, abcDigest},
        {upper(abcDigest), abcDigest},
        {" " + abcDigest + " ", abcDigest},
        {"\t\r\n" + upper(abcDigest) + "\r\n", abcDigest},
        {"AB CD", "ab cd"},          // not otherwise checked
        {"not-HEX", "not-hex"},
        {"\vAB", "\vab"},            // vertical tab is not a blank
        {"", ""},
        {" \t ", ""},
    };
    for (const auto& [digest, line] : cases)
        EXPECT_EQ(signedStatement("1.2.3", digest, 7), statementText("1.2.3", line, "7"))
            << "'" << digest << "'";
}

TEST(SignedStatement, SizeIsPlainDecimal) {
    // 4294967296 is 2 to the 32nd, the first value that a 32-bit size would lose, and the last
    // case is the largest 64-bit value, at 20 digits.
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "0"},
        {7, "7"},
        {10, "10"},
        {1048576, "1048576"},
        {4294967296ull, "4294967296"},
        {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
    };
    for (const auto& [size, text] : cases)
        EXPECT_EQ(signedStatement("1.2.3", abcDigest, size), statementText("1.2.3", abcDigest, text))
            << size;
}

// ---- verifySignature -------------------------------------------------------------------

const wchar_t* const qaKeyVariable = L"TARNWICK_QA_RELEASE_PUBKEY";

// The announced values that the release, next and QA keys sign in the tests below. They are
// already in normal form, so statement is exactly the text a verifier must rebuild from them.
// Tests then change one side, the announced values or the signed text, and leave the other alone.
const std::string version = "1.2.3";
const uint64_t size = 1048576;
const std::string statement = statementText(version, abcDigest, "1048576");

// With padding, 64 signature bytes take 88 characters and 32 key bytes take 44.
std::string standardBase64(const Bytes& bytes) {
    return base64Of(bytes, sodium_base64_VARIANT_ORIGINAL);
}

// Without padding, the same lengths are 86 and 43, and "-" and "_" replace "+" and "/".
std::string urlSafeBase64(const Bytes& bytes) {
    return base64Of(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

// Two different refusals: malformed means that no signature text decoded to 64 bytes, mismatch
// that at least one did but no usable key verified it. Tests compare the message, so a bad text
// reported as a mismatch fails them too.
const std::string malformed = "missing or malformed Ed25519 signature";
const std::string mismatch = "Ed25519 package signature mismatch";

// The other tests sign with releaseKeys() and expect the built-in key to accept it. If this test
// fails, look here first, since those failures then follow from it.
TEST(ReleaseKey, TheTestSeedBelongsToTheOneBuiltInKey) {
    EXPECT_EQ(builtInKeys(), std::vector<std::string>{standardBase64(releaseKeys().publicKey)});
}

TEST(ReleaseKey, TheFingerprintIsTheStartOfTheKeysSha256) {
    // Known answers computed with Python's hashlib over the 32 key bytes.
    Bytes counting(32);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<unsigned char>(i);
    // A fingerprint is 16 hex digits, the first 8 of the 32 digest bytes. It is taken over the raw
    // key bytes, not over their Base64 text.
    const std::pair<Bytes, std::string> cases[] = {
        {releaseKeys().publicKey, "15ec2273b95bec58"},
        {nextKeys().publicKey, "d0d4bff1d2f41ad1"},
        {qaKeys().publicKey, "1b0df44d811ae4dd"},
        {Bytes(32, 0), "66687aadf862bd77"},
        {counting, "630dcd2966c43366"},
    };
    for (const auto& [key, fingerprint] : cases) EXPECT_EQ(keyFingerprint(key), fingerprint);
}

TEST(VerifySignature, AcceptsEveryEncodingOfAGoodSignature) {
    // With the variable cleared, the QA rounds below have the built-in key alone, so a key set on
    // the machine cannot affect the result.
    ScopedEnv noQaKey(qaKeyVariable, std::nullopt);
    const Bytes signature = sign(statement, releaseKeys());
    const std::string padded = standardBase64(signature);
    const std::string urlSafe = urlSafeBase64(signature);
    // 64 bytes are 21 groups of three and one byte over: 84 characters, 2 more for the last byte,
    // and "==" makes 88, or 86 without it.
    ASSERT_EQ(padded.size(), 88u);
    ASSERT_EQ(urlSafe.size(), 86u);
    // Only a signature with "+" or "/" in it tells the two alphabets apart.
    ASSERT_NE(padded.find_first_of("+/"), std::string::npos) << padded;
    // Raises the first digit of each pair, so that a byte ab is written "Ab" and both cases occur
    // within one text.
    std::string mixedHex = hexOf(signature);
    for (size_t i = 0; i < mixedHex.size(); i += 2)
        mixedHex[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixedHex[i])));

    const std::string encodings[] = {
        hexOf(signature),
        upper(hexOf(signature)),
        mixedHex,
        padded,
        urlSafe,
        base64Of(signature, sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
        base64Of(signature, sodium_base64_VARIANT_URLSAFE),
    };
    // Blanks, tabs and line ends around the text must be dropped before its length decides how it
    // is read; otherwise a hex text with a line feed after it would have 129 characters.
    const std::pair<std::string, std::string> wrappings[] = {
        {"", ""}, {" ", " "}, {"\t", "\t"}, {"\r\n", "\r\n"}, {" \t\r\n", "\n\r\t "}, {"", "\n"},
    };
    for (bool qa : {false, true})
        for (const std::string& encoding : encodings)
            for (const auto& [before, after] : wrappings) {
                const std::string text = before + encoding + after;
                // Caught here so that one refused text is reported with its mode and spelling
                // while the remaining combinations still run.
                try {
                    verifySignature(version, abcDigest, size, text, qa);
                } catch (const std::exception& error) {
                    ADD_FAILURE() << "qa " << qa << " '" << text << "': " << error.what();
                }
            }
}

TEST(VerifySignature, MalformedSignatureTexts) {
    const Bytes signature = sign(statement, releaseKeys());
    const std::string hexSignature = hexOf(signature);
    // Replaces a character and keeps the length at 128, so the text is still read as hex and must
    // fail for that character. A "+" is good Base64 but does not help, because a text of this
    // length is not tried as Base64.
    auto withAt = [&](size_t position, char c) {
        std::string text = hexSignature;
        text[position] = c;
        return text;
    };
    const std::string padded = standardBase64(signature);
    // Besides blank texts and bad characters, these stand just beside the right size: 63 and 65
    // bytes in both encodings, and 127 and 129 hex digits. A 32-byte value in good Base64 is
    // refused as well.
    std::vector<std::string> cases = {
        "",
        " ",
        " \t\r\n",
        withAt(0, 'g'),
        withAt(64, 'G'),
        withAt(127, 'x'),
        withAt(50, ' '),
        withAt(1, '+'),
        hexSignature.substr(0, 126),          // 63 bytes of hex
        hexSignature + "00",                  // 65 bytes of hex
        hexSignature.substr(0, 127),
        hexSignature + "0",
        standardBase64(Bytes(signature.begin(), signature.end() - 1)),
        standardBase64([&] { Bytes b = signature; b.push_back(0); return b; }()),
        urlSafeBase64(Bytes(32, 0x5a)),
        "not a signature",
        padded.substr(0, 40) + "*" + padded.substr(41),
    };
    // 128 characters that the Base64 decoder reads as the 64 good bytes,
    // since it skips line breaks inside its input: only the length rule
    // keeps such a text from being tried as Base64.
    std::string wrapped;
    // The 88 characters make 22 groups of four. The first 20, with i from 0 to 76, get two
    // characters of line end, so the length is 88 + 40 = 128, the same as a hex signature.
    for (size_t i = 0; i < padded.size(); i += 4)
        wrapped += padded.substr(i, 4) + (i < 80 ? "\r\n" : "");
    ASSERT_EQ(wrapped.size(), 128u);
    ASSERT_EQ(unbase64(wrapped, 64), signature);
    cases.push_back(wrapped);

    // A good QA key is set, so neither mode can blame the keys: both must stop at the signature
    // text.
    ScopedEnv qaKey(qaKeyVariable, widen(standardBase64(qaKeys().publicKey)));
    for (bool qa : {false, true})
        for (const std::string& text : cases)
            EXPECT_TRUE(failsWith([&] { verifySignature(version, abcDigest, size, text, qa); }, 4,
                                  malformed))
                << "qa " << qa << " '" << text << "' (" << text.size() << " characters)";
}

TEST(VerifySignature, AnnouncedValuesAreNormalisedBeforeTheCheck) {
    ScopedEnv noQaKey(qaKeyVariable, std::nullopt);
    const std::string signature = standardBase64(sign(statement, releaseKeys()));
    struct Case {
        std::string version;
        std::string digest;
    };
    // The one signature is over the normal form. It verifies for these spellings because the
    // statement is rebuilt from the normalised version and digest, not from the text as announced.
    const Case cases[] = {
        {"v1.2.3", abcDigest},
        {"V1.2.3", abcDigest},
        {" 1.2.3 ", abcDigest},
        {"\tv1.2.3\r\n", abcDigest},
        {"1.2.3", upper(abcDigest)},
        {"1.2.3", " " + abcDigest + "\r\n"},
        {"V1.2.3 ", "\t" + upper(abcDigest)},
    };
    for (const Case& c : cases) {
        try {
            verifySignature(c.version, c.digest, size, signature, false);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "'" << c.version << "' '" << c.digest << "': " << error.what();
        }
    }
}

TEST(VerifySignature, SizeZeroIsSignedAsASingleDigit) {
    ScopedEnv noQaKey(qaKeyVariable, std::nullopt);
    const std::string zero = statementText(version, abcDigest, "0");
    EXPECT_NO_THROW(verifySignature(version, abcDigest, 0, hexOf(sign(zero, releaseKeys())), false));
    // Signing "size=" with nothing after it must not match, which shows that zero is written as a
    // digit and not left out.
    const std::string noDigit = statementText(version, abcDigest, "");
    EXPECT_TRUE(failsWith(
        [&] { verifySignature(version, abcDigest, 0, hexOf(sign(noDigit, releaseKeys())), false); },
        4, mismatch));
}

TEST(VerifySignature, OtherAnnouncedValuesAreAMismatch) {
    ScopedEnv noQaKey(qaKeyVariable, std::nullopt);
    const std::string signature = standardBase64(sign(statement, releaseKeys()));
    std::string otherDigest = abcDigest;
    otherDigest[63] = 'c';  // was 'd'
    struct Case {
        std::string version;
        std::string digest;
        uint64_t size;
    };
    // The signature stays good and one announced value changes. "vv1.2.3" loses a single v and so
    // becomes "v1.2.3", still another version. A digest cut to 63 digits or empty is a mismatch
    // rather than an error of its own. The last size has the same low 32 bits as the signed one,
    // so a size cut to 32 bits anywhere would wrongly pass.
    const Case cases[] = {
        {"1.2.4", abcDigest, size},
        {"1.2.3.0", abcDigest, size},
        {"vv1.2.3", abcDigest, size},
        {"", abcDigest, size},
        {version, otherDigest, size},
        {version, emptyDigest, size},
        {version, abcDigest.substr(0, 63), size},
        {version, "", size},
        {version, abcDigest, size + 1},
        {version, abcDigest, size - 1},
        {version, abcDigest, 0},
        {version, abcDigest, size + (uint64_t(1) << 32)},
    };
    // In QA mode the variable is cleared, so the extra mode must refuse the same cases with the
    // same message.
    for (bool qa : {false, true})
        for (const Case& c : cases)
            EXPECT_TRUE(failsWith([&] { verifySignature(c.version, c.digest, c.size, signature, qa); },
                                  4, mismatch))
                << "qa " << qa << " '" << c.version << "' '" << c.digest << "' " << c.size;
}

TEST(VerifySignature, SignaturesOverAnyOtherTextAreAMismatch) {
    ScopedEnv noQaKey(qaKeyVariable, std::nullopt);
    std::string crlf;
    for (char c : statement) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Here the announced values are right and the signed text is off. Each signature is genuine
    // for its own text, so a refusal shows that the statement is compared to the byte. The replace
    // calls take their positions from statement, which has the same layout, and 7 is the length of
    // both "windows" and "payload".
    const std::pair<const char*, std::string> signedTexts[] = {
        {"leading v kept", statementText("v1.2.3", abcDigest, "1048576")},
        {"final line feed", statement + "\n"},
        {"carriage-return line ends", crlf},
        {"terminating zero", statement + std::string(1, '\0')},
        {"upper-case digest", statementText(version, upper(abcDigest), "1048576")},
        {"leading zero in the size", statementText(version, abcDigest, "01048576")},
        {"no first line", statement.substr(statement.find('\n') + 1)},
        {"other platform", statementText(version, abcDigest, "1048576")
                               .replace(statement.find("windows"), 7, "linux")},
        {"other kind", statementText(version, abcDigest, "1048576")
                           .replace(statement.find("payload"), 7, "setup")},
        {"other format version",
         "tarnwick-launcher-package/v2" + statement.substr(statement.find('\n'))},
    };
    for (const auto& [name, text] : signedTexts) {
        const std::string signature = hexOf(sign(text, releaseKeys()));
        // The version is announced with its v on purpose: the first case signed exactly that
        // spelling and must still fail, since the verifier checks the normalised one.
        EXPECT_TRUE(failsWith([&] { verifySignature("v1.2.3", abcDigest, size, signature, false); },
                              4, mismatch))
            << name;
    }
}

TEST(VerifySignature, DamagedSignaturesAreAMismatch) {
    ScopedEnv noQaKey(qaKeyVariable, std::nullopt);
    const Bytes good = sign(statement, releaseKeys());
    std::vector<Bytes> damaged;
    // An Ed25519 signature is two halves of 32 bytes. These positions are the first and last byte
    // of each half, and a single flipped bit in any of them must be enough.
    for (size_t position : {size_t(0), size_t(31), size_t(32), size_t(63)}) {
        Bytes bytes = good;
        bytes[position] ^= 0x01;
        damaged.push_back(bytes);
    }
    // These two still decode to 64 bytes, so they must end as a mismatch and not as malformed.
    damaged.push_back(Bytes(64, 0));
    damaged.push_back(Bytes(64, 0xff));
    for (const Bytes& bytes : damaged)
        EXPECT_TRUE(failsWith(
            [&] { verifySignature(version, abcDigest, size, standardBase64(bytes), false); }, 4,
            mismatch))
            << hexOf(bytes);
}

// ---- The QA key --------------------------------------------------------------------------

TEST(VerifySignature, OutsideQaModeTheQaKeyIsNeverUsed) {
    const std::string byRelease = hexOf(sign(statement, releaseKeys()));
    const std::string byQa = hexOf(sign(statement, qaKeys()));
    const std::optional<std::wstring> settings[] = {
        std::nullopt,
        widen(standardBase64(qaKeys().publicKey)),
        widen(urlSafeBase64(qaKeys().publicKey)),
    };
    // Whatever the variable holds, the QA signature must fail and the release signature pass while
    // the last argument is false.
    for (const auto& setting : settings) {
        ScopedEnv qaKey(qaKeyVariable, setting);
        EXPECT_TRUE(failsWith([&] { verifySignature(version, abcDigest, size, byQa, false); }, 4,
                              mismatch));
        EXPECT_NO_THROW(verifySignature(version, abcDigest, size, byRelease, false));
    }
    // Not even read: text that is not UTF-16 does not matter either.
    ScopedEnv qaKey(qaKeyVariable, std::wstring(1, wchar_t(0xD800)));
    // In QA mode this same lone surrogate fails with "invalid UTF-16", so passing here shows that
    // the variable is left alone.
    EXPECT_NO_THROW(verifySignature(version, abcDigest, size, byRelease, false));
    EXPECT_TRUE(
        failsWith([&] { verifySignature(version, abcDigest, size, byQa, false); }, 4, mismatch));
}

TEST(VerifySignature, InQaModeEitherKeyIsAccepted) {
    const std::string byRelease = standardBase64(sign(statement, releaseKeys()));
    const std::string byQa = standardBase64(sign(statement, qaKeys()));
    const std::string keyTexts[] = {
        standardBase64(qaKeys().publicKey),
        urlSafeBase64(qaKeys().publicKey),
        base64Of(qaKeys().publicKey, sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
    };
    // Setting a QA key adds to the trusted keys and does not replace the built-in one, so the
    // release signature is tried with the variable set as well.
    for (const std::string& keyText : keyTexts) {
        ScopedEnv qaKey(qaKeyVariable, widen(keyText));
        try {
            verifySignature(version, abcDigest, size, byQa, true);
            verifySignature(version, abcDigest, size, byRelease, true);
        } catch (const std::exception& error) {
            ADD_FAILURE() << keyText << ": " << error.what();
        }
    }
}

TEST(VerifySignature, AQaKeyInTheUrlSafeAlphabet) {
    // The test QA key has neither "+" nor "/" in its Base64; this key, made
    // from a fixed seed, has both.
    Bytes seed(crypto_sign_SEEDBYTES);
    KeyPair keys;
    // Seed k holds the bytes k, k + 1 and so on, cut to 8 bits. The search is the same on each
    // run, and from k = 256 the seeds would repeat, so the assertion stops it there instead of
    // looping for ever.
    for (int k = 0;; ++k) {
        ASSERT_LT(k, 256) << "no seed of this form gives a key with both characters";
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(k + i);
        keys = keyPairFromSeed(seed);
        const std::string text = standardBase64(keys.publicKey);
        if (text.find('+') != std::string::npos && text.find('/') != std::string::npos) break;
    }
    // The key has both "+" and "/" in the standard alphabet, so this text has both "-" and "_" and
    // can be read only by a decoder that knows the URL-safe one.
    const std::string keyText = urlSafeBase64(keys.publicKey);
    ASSERT_NE(keyText.find_first_of("-_"), std::string::npos);
    ScopedEnv qaKey(qaKeyVariable, widen(keyText));
    EXPECT_NO_THROW(verifySignature(version, abcDigest, size, hexOf(sign(statement, keys)), true))
        << keyText;
}

TEST(VerifySignature, InQaModeWithoutTheVariableOnlyTheReleaseKeyCounts) {
    const std::string byRelease = hexOf(sign(statement, releaseKeys()));
    const std::string byQa = hexOf(sign(statement, qaKeys()));
    // A variable that is absent and one that is empty are treated alike: no extra key and no
    // error.
    const std::optional<std::wstring> settings[] = {std::nullopt, std::wstring()};
    for (const auto& setting : settings) {
        ScopedEnv qaKey(qaKeyVariable, setting);
        EXPECT_NO_THROW(verifySignature(version, abcDigest, size, byRelease, true));
        EXPECT_TRUE(
            failsWith([&] { verifySignature(version, abcDigest, size, byQa, true); }, 4, mismatch));
    }
}

TEST(VerifySignature, AQaKeyThatIsNotThirtyTwoBytesIsSkipped) {
    const std::string byRelease = hexOf(sign(statement, releaseKeys()));
    const std::string byQa = hexOf(sign(statement, qaKeys()));
    const std::string qaText = standardBase64(qaKeys().publicKey);
    // A key text that does not decode to 32 bytes is passed over silently, which leaves the
    // built-in key at work. The hex form is 64 characters, all of them good Base64, but decodes to
    // 48 bytes. The last text begins with a letter outside ASCII; it is valid UTF-16, so it gets
    // as far as the decoder and is refused there.
    const std::wstring keyTexts[] = {
        L"not a key",
        widen(qaText.substr(0, 40)),                                        // 30 bytes
        widen(standardBase64(Bytes(qaKeys().publicKey.begin(), qaKeys().publicKey.end() - 1))),
        widen(standardBase64([] { Bytes b = qaKeys().publicKey; b.push_back(0); return b; }())),
        widen(hexOf(qaKeys().publicKey)),                                   // hex is not read
        widen(qaText.substr(0, 20) + "*" + qaText.substr(21)),
        L"З" + widen(qaText),                                          // valid UTF-16
    };
    for (const std::wstring& keyText : keyTexts) {
        ScopedEnv qaKey(qaKeyVariable, keyText);
        EXPECT_TRUE(
            failsWith([&] { verifySignature(version, abcDigest, size, byQa, true); }, 4, mismatch))
            << utf8(keyText);
        EXPECT_NO_THROW(verifySignature(version, abcDigest, size, byRelease, true)) << utf8(keyText);
    }
}

TEST(VerifySignature, InQaModeAQaKeyThatIsNotUtf16Fails) {
    const std::string byRelease = hexOf(sign(statement, releaseKeys()));
    const std::string byQa = hexOf(sign(statement, qaKeys()));
    const std::string qaText = standardBase64(qaKeys().publicKey);
    // A high surrogate alone, a low one alone, and a good key followed by a high one with no
    // partner. Unlike a key of the wrong size, these are an error and are not skipped.
    const std::wstring keyTexts[] = {
        std::wstring(1, wchar_t(0xD800)),
        std::wstring(1, wchar_t(0xDC00)),
        widen(qaText) + wchar_t(0xD83D),
    };
    for (const std::wstring& keyText : keyTexts) {
        ScopedEnv qaKey(qaKeyVariable, keyText);
        // Even the release signature fails, so the variable is converted before a match with the
        // built-in key can be returned.
        for (const std::string& signature : {byRelease, byQa})
            EXPECT_TRUE(failsWith([&] { verifySignature(version, abcDigest, size, signature, true); },
                                  4, "invalid UTF-16"))
                << keyText.size() << " units, signature " << signature.substr(0, 8);
    }
}

TEST(VerifySignature, AnEmptySignatureIsMalformedBeforeTheQaKeyIsRead) {
    // A well-formed signature would fail with "invalid UTF-16" under this value. Getting the
    // malformed message instead shows that the signature text is judged first.
    ScopedEnv qaKey(qaKeyVariable, std::wstring(1, wchar_t(0xD800)));
    for (const char* text : {"", " ", "\r\n"})
        EXPECT_TRUE(failsWith([&] { verifySignature(version, abcDigest, size, text, true); }, 4,
                              malformed))
            << "'" << text << "'";
}

// ---- Several keys and several signatures ---------------------------------------------------

const std::string releaseFingerprint = "15ec2273b95bec58";
// Both fingerprints are the ones checked against the keys themselves in the ReleaseKey tests; a
// successful verification returns the fingerprint of the key that matched.
const std::string nextFingerprint = "d0d4bff1d2f41ad1";

TEST(VerifySignature, NamesTheKeyThatVerified) {
    ScopedEnv qaKey(qaKeyVariable, widen(standardBase64(qaKeys().publicKey)));
    EXPECT_EQ(verifySignature(version, abcDigest, size, hexOf(sign(statement, releaseKeys())), true),
              releaseFingerprint);
    EXPECT_EQ(verifySignature(version, abcDigest, size, hexOf(sign(statement, qaKeys())), true),
              "1b0df44d811ae4dd");
}

TEST(VerifyAnySignature, ASetupTrustingOldAndNewTakesEitherSignatureOrBoth) {
    const std::string byOld = standardBase64(sign(statement, releaseKeys()));
    const std::string byNew = standardBase64(sign(statement, nextKeys()));
    // The order matters, because keys are the outer loop and signatures the inner one. For {byNew,
    // byOld} the release key fails on byNew, then matches byOld, and its fingerprint is returned
    // before the next key has a turn.
    const std::vector<std::string> both{standardBase64(releaseKeys().publicKey),
                                        standardBase64(nextKeys().publicKey)};
    struct Case {
        std::vector<std::string> signatures;
        std::string fingerprint;
    };
    // Keys are tried in the order of the build setting.
    const Case cases[] = {
        {{byOld}, releaseFingerprint},
        {{byNew}, nextFingerprint},
        {{byOld, byNew}, releaseFingerprint},
        {{byNew, byOld}, releaseFingerprint},
        {{byOld, byOld, byNew}, releaseFingerprint},
        {{"", byNew}, nextFingerprint},
        {{"not a signature", byNew}, nextFingerprint},
        {{hexOf(Bytes(64, 0)), byNew}, nextFingerprint},
        {{byNew, std::string(128, 'x')}, nextFingerprint},
    };
    // Texts that do not decode, before or after the good one, must not spoil the list, and neither
    // must a signature that decodes but matches no key.
    for (const Case& c : cases) {
        try {
            EXPECT_EQ(verifyAnySignature(version, abcDigest, size, c.signatures, both),
                      c.fingerprint);
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.signatures.size() << " signatures: " << error.what();
        }
    }
}

TEST(VerifyAnySignature, ASetupTrustingOnlyTheNewKeyRefusesTheOldOnesSignature) {
    const std::string byOld = standardBase64(sign(statement, releaseKeys()));
    const std::string byNew = standardBase64(sign(statement, nextKeys()));
    // Once the old key is dropped from the list, its signature alone is worth nothing, but a
    // release signed by both keys still gets through on the new one.
    const std::vector<std::string> onlyNew{standardBase64(nextKeys().publicKey)};
    EXPECT_TRUE(failsWith([&] { verifyAnySignature(version, abcDigest, size, {byOld}, onlyNew); },
                          4, mismatch));
    EXPECT_EQ(verifyAnySignature(version, abcDigest, size, {byOld, byNew}, onlyNew),
              nextFingerprint);
}

TEST(VerifyAnySignature, NoSignatureThatDecodesIsMalformedAndUnknownKeysAreAMismatch) {
    const std::vector<std::string> both{standardBase64(releaseKeys().publicKey),
                                        standardBase64(nextKeys().publicKey)};
    // An empty list counts as malformed, just like a list in which no text decodes.
    const std::vector<std::vector<std::string>> malformedLists = {
        {}, {""}, {"", " "}, {"not a signature", std::string(128, 'g')},
    };
    for (const auto& list : malformedLists)
        EXPECT_TRUE(failsWith([&] { verifyAnySignature(version, abcDigest, size, list, both); }, 4,
                              malformed))
            << list.size() << " signatures";
    // Two of these decode to 64 bytes, so the answer is a mismatch even though the third text is
    // malformed.
    const std::vector<std::string> byOthers{hexOf(sign(statement, qaKeys())),
                                            hexOf(Bytes(64, 0)), "not a signature"};
    EXPECT_TRUE(failsWith([&] { verifyAnySignature(version, abcDigest, size, byOthers, both); }, 4,
                          mismatch));
    // A signature over another statement does not count either.
    const std::vector<std::string> otherStatement{
        hexOf(sign(statementText("1.2.4", abcDigest, "1048576"), nextKeys()))};
    EXPECT_TRUE(failsWith(
        [&] { verifyAnySignature(version, abcDigest, size, otherStatement, both); }, 4, mismatch));
}

TEST(VerifyAnySignature, KeyTextsThatAreNotKeysAreSkipped) {
    const std::string byNew = hexOf(sign(statement, nextKeys()));
    // Unusable key texts are skipped wherever they stand, so the good key at the end is still
    // reached. The hex form decodes as Base64 to 48 bytes and so is not a key here.
    const std::vector<std::string> keys{"", "not a key", hexOf(nextKeys().publicKey),
                                        standardBase64(nextKeys().publicKey)};
    EXPECT_EQ(verifyAnySignature(version, abcDigest, size, {byNew}, keys), nextFingerprint);
    // With no usable key left, a signature that decodes is a mismatch; the lack of keys has no
    // message of its own.
    EXPECT_TRUE(failsWith(
        [&] { verifyAnySignature(version, abcDigest, size, {byNew}, {"", "not a key"}); }, 4,
        mismatch));
}

TEST(VerifyAnySignature, TheBuiltInKeysDecideOutsideQaMode) {
    // The next key stands in for the QA key here, so byNew can count only when the QA flag is
    // true. This form of the call takes that flag in place of a list of keys.
    ScopedEnv qaKey(qaKeyVariable, widen(standardBase64(nextKeys().publicKey)));
    const std::string byOld = hexOf(sign(statement, releaseKeys()));
    const std::string byNew = hexOf(sign(statement, nextKeys()));
    // byNew comes first but no trusted key matches it, so byOld decides.
    EXPECT_EQ(verifyAnySignature(version, abcDigest, size, {byNew, byOld}, false),
              releaseFingerprint);
    EXPECT_TRUE(failsWith([&] { verifyAnySignature(version, abcDigest, size, {byNew}, false); }, 4,
                          mismatch));
    EXPECT_EQ(verifyAnySignature(version, abcDigest, size, {byNew}, true), nextFingerprint);
}

}  // namespace
