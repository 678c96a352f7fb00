/*
 * Checks the SHA-256 hasher against known digests through both the portable and the accelerated
 * compression function, with each message fed whole and in pieces of several sizes. A
 * parameterized fixture picks the compression function for each run. It skips the accelerated run
 * where sha256_accel_available reports false. hash_in_pieces builds a hasher from the chosen
 * function, feeds it with update calls and reads finalize_hex. A last case checks the default
 * hasher's one-shot hex call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fs/Sha256.h"
#include "fs/Sha256Accel.h"

namespace zedireve::fs {
namespace {

std::vector<std::uint8_t> repeated(std::size_t n, char c) { return std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(c)); }

std::vector<std::uint8_t> text(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// The cast keeps only the low eight bits of i, so i = 300 gives byte 44.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
    return v;
}

struct Vector {
    const char* label;
    std::vector<std::uint8_t> message;
    const char* digest;
};

// FIPS 180-4 examples, the padding boundaries (55/56/63/64/65 bytes of 'a') and
// a message of bytes 0,1,..,255,0,.. of 1000 bytes; digests from sha256sum.
const std::vector<Vector>& vectors() {
    // Built once on the first call and shared by both parameter runs, so the million-byte message
    // is made only once.
    static const std::vector<Vector> table = {
        {"abc", text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"448 bits", text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         text("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
              "tnopqrstu"),
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"million a", repeated(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"55 a", repeated(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 a", repeated(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"63 a", repeated(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {"64 a", repeated(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"65 a", repeated(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {"counting 1000", counting(1000), "a8af099bf2e878609558dbf69d8f88f4a31040a8cf84b549a0cfa912f12ffc3f"},
    };
    return table;
}

// Slices the message into pieces of `piece` bytes, with the last one shorter: 65 bytes in pieces
// of 63 give updates of 63 and 2. `piece` must be nonzero, since with 0 the position never
// advances.
std::string hash_in_pieces(fs::detail::Sha256Compress compress, std::span<const std::uint8_t> message, std::size_t piece) {
    fs::Sha256 hasher = fs::detail::make_sha256(compress);
    for (std::size_t pos = 0; pos < message.size(); pos += piece) {
        hasher.update(message.subspan(pos, std::min(piece, message.size() - pos)));
    }
    return hasher.finalize_hex();
}

enum class Path { Portable, Accel };

class Sha256Paths : public ::testing::TestWithParam<Path> {
protected:
    fs::detail::Sha256Compress compress() const {
        return GetParam() == Path::Portable ? &fs::detail::sha256_compress_portable : &fs::detail::sha256_compress_accel;
    }
    void SetUp() override {
        if (GetParam() == Path::Accel && !fs::detail::sha256_accel_available()) GTEST_SKIP() << "no SHA extensions";
    }
};

TEST_P(Sha256Paths, KnownDigestsWholeAndInPieces) {
    for (const Vector& v : vectors()) {
        // The max with 1 covers the empty message: it gets a piece of 1, the loop runs zero times,
        // and the digest is that of no input.
        EXPECT_EQ(hash_in_pieces(compress(), v.message, std::max<std::size_t>(v.message.size(), 1)), v.digest)
            << v.label;
        // Pieces of 63 and 64 fall just before and on the 64-byte block edge, pieces of 1 cross
        // every edge, and 1000 is larger than most messages.
        for (std::size_t piece : {1, 63, 64, 1000}) {
            EXPECT_EQ(hash_in_pieces(compress(), v.message, piece), v.digest) << v.label << " in pieces of " << piece;
        }
    }
}

TEST_P(Sha256Paths, EmptyUpdateAndUpdateAfterFinalizeChangeNothing) {
    const std::vector<std::uint8_t> abc = text("abc");
    fs::Sha256 hasher = fs::detail::make_sha256(compress());
    hasher.update({});
    hasher.update(abc);
    hasher.update({});
    const std::string first = hasher.finalize_hex();
    EXPECT_EQ(first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Once finalized, the hasher ignores further updates, so a second finalize_hex must repeat the
    // first digest.
    hasher.update(abc);
    EXPECT_EQ(hasher.finalize_hex(), first);
    // The binary finalize must agree with the hex form: its first and last bytes are 0xba and
    // 0xad.
    std::array<std::uint8_t, 32> digest{};
    hasher.finalize(digest);
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
}

// The empty prefix leaves the suite name bare, and the lambda names the two runs Portable and
// Accel.
INSTANTIATE_TEST_SUITE_P(, Sha256Paths, ::testing::Values(Path::Portable, Path::Accel),
                         [](const auto& info) { return info.param == Path::Portable ? "Portable" : "Accel"; });

// Uses the default hasher, so no compression function is picked here.
TEST(Sha256, DefaultHasherAndOneShotHex) {
    const std::vector<std::uint8_t> message = repeated(65, 'a');
    EXPECT_EQ(fs::Sha256::hash_bytes_hex(message), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0");
    EXPECT_EQ(fs::Sha256::hash_bytes_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zedireve::fs
