/*
 * Exercises the asset loader from its lowest layer up: the bounded readers that pull a byte range
 * from an archive or a whole staged file, lookup of a named entry in an IMG archive, binding a
 * model's texture names to dictionaries, synchronous model and dictionary loads with sibling
 * ".txd" discovery, and the background loader that queues completions. Every test builds its
 * inputs in a fresh scratch folder with fixture helpers. Each result is checked either by its
 * value or by its error message and detail. Background tests start one load, join the worker and
 * only then poll, so a completion is always read after the worker that made it has finished.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "app/AssetFixtures.h"
#include "app/AssetLoader.h"
#include "support/NamedPipe.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;
using namespace test::asset;
using test::Bytes;

// Gives the error message, or "(ok)" on success, so a comparison against an expected error fails
// visibly instead of dereferencing an empty error.
std::string error_of(const fs::Result<AssetBytes>& r) { return r.error ? r.error->message : "(ok)"; }

// ---- byte readers ----------------------------------------------------------

TEST(AssetLoaderReaders, ArchiveRangeBounds) {
    test::ScratchDir dir;
    const stdfs::path file = dir / "a.img";
    // The archive holds 10 bytes, so every case below is judged against a size of 10.
    const Bytes content = test::pattern_bytes(10, 3);
    write_bytes(file, content);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

    struct Case { std::uint64_t offset, size; const char* error; };
    // A null error means the range must be read back byte for byte. The two kMax cases with size 1
    // and 4 expect the bounds error even though the wrapped sum looks in range. {0, kMax} breaks
    // both rules but reports the limit, so the limit is checked before the bounds.
    const Case cases[] = {
        {0, 10, nullptr},
        {4, 6, nullptr},   // ends exactly at the end
        {10, 0, nullptr},  // empty range at the end
        {4, 7, "Entry payload bounds exceed archive size."},
        {11, 0, "Entry payload bounds exceed archive size."},
        {kMax, 1, "Entry payload bounds exceed archive size."},
        {kMax - 2, 4, "Entry payload bounds exceed archive size."},  // offset + size wraps to 1
        {0, kMaxAssetPayloadBytes + 1, "Entry payload exceeds 256 MiB limit."},
        {0, kMax, "Entry payload exceeds 256 MiB limit."},
    };
    for (const Case& c : cases) {
        // Labels a failure with its case, e.g. "4+7".
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
        const fs::Result<AssetBytes> r = detail::read_archive_range(file, c.offset, c.size);
        if (!c.error) {
            ASSERT_TRUE(r.is_ok()) << error_of(r);
            // Expects exactly the slice [offset, offset + size); {10, 0} gives an empty vector.
            EXPECT_EQ(*r.value, Bytes(content.begin() + c.offset, content.begin() + c.offset + c.size));
        } else {
            EXPECT_EQ(error_of(r), c.error);
            // Range and limit errors carry no detail, unlike the open failure below.
            EXPECT_EQ(r.error->detail, "");
        }
    }

    // The limit is checked before the file is looked at.
    EXPECT_EQ(error_of(detail::read_archive_range(dir / "missing.img", 0, kMaxAssetPayloadBytes + 1)),
              "Entry payload exceeds 256 MiB limit.");
    // Under the limit, the missing file is reached and fails at the open step instead.
    const fs::Result<AssetBytes> missing = detail::read_archive_range(dir / "missing.img", 0, 1);
    EXPECT_EQ(error_of(missing), "Failed to open archive file.");
    // The open failure carries a non-empty detail, unlike the range and limit errors.
    EXPECT_FALSE(missing.error->detail.empty());
}

TEST(AssetLoaderReaders, WholeFileReads) {
    test::ScratchDir dir;
    write_bytes(dir / "empty.bin", {});
    const fs::Result<AssetBytes> empty = detail::read_file_bytes_limited(dir / "empty.bin");
    ASSERT_TRUE(empty.is_ok());
    EXPECT_TRUE(empty.value->empty());

    const Bytes content = test::pattern_bytes(5000, 9);
    write_bytes(dir / "some.bin", content);
    const fs::Result<AssetBytes> some = detail::read_file_bytes_limited(dir / "some.bin");
    ASSERT_TRUE(some.is_ok());
    EXPECT_EQ(*some.value, content);

    // An empty name makes the path the scratch folder itself, which fails with the same message as
    // a missing file.
    for (const char* name : {"missing.bin", ""}) {  // a missing file; the folder itself
        const fs::Result<AssetBytes> r = detail::read_file_bytes_limited(dir / name);
        EXPECT_EQ(error_of(r), "Failed to stat file.") << name;
        EXPECT_FALSE(r.error->detail.empty());
    }

    // A named pipe where a staged file was: refused, not waited on.
    if (test::kNamedPipesAvailable) {
        ASSERT_TRUE(test::make_named_pipe(dir / "pipe.dff"));
        fs::Result<AssetBytes> r;
        // A read that opened the pipe would block with no writer; ends_within fails the
        // expectation if the call takes longer than kBlockedLimit.
        EXPECT_TRUE(test::ends_within(test::kBlockedLimit, dir / "pipe.dff",
                                      [&] { r = detail::read_file_bytes_limited(dir / "pipe.dff"); }));
        EXPECT_EQ(error_of(r), "Failed to stat file.");
        EXPECT_FALSE(r.error->detail.empty());
    }
}

// Both readers accept exactly 256 MiB and refuse one byte more (sparse files).
TEST(AssetLoaderReaders, PayloadLimitIsInclusive) {
    test::ScratchDir dir;
    const stdfs::path big = dir / "big.bin";
    write_bytes(big, {});
    // Growing an empty file makes it sparse: exactly the limit in size without writing 256 MiB of
    // data.
    stdfs::resize_file(big, kMaxAssetPayloadBytes);

    const fs::Result<AssetBytes> range = detail::read_archive_range(big, 0, kMaxAssetPayloadBytes);
    ASSERT_TRUE(range.is_ok()) << error_of(range);
    EXPECT_EQ(range.value->size(), kMaxAssetPayloadBytes);
    {
        const fs::Result<AssetBytes> whole = detail::read_file_bytes_limited(big);
        ASSERT_TRUE(whole.is_ok()) << error_of(whole);
        EXPECT_EQ(whole.value->size(), kMaxAssetPayloadBytes);
    }

    // One byte over the limit; the whole-file reader refuses with its own message, which differs
    // from the range reader's, and with empty detail.
    stdfs::resize_file(big, kMaxAssetPayloadBytes + 1);
    const fs::Result<AssetBytes> over = detail::read_file_bytes_limited(big);
    EXPECT_EQ(error_of(over), "File exceeds 256 MiB memory safety limit.");
    EXPECT_EQ(over.error->detail, "");
}

TEST(AssetLoaderReaders, ArchiveEntryByNameIgnoresCase) {
    test::ScratchDir dir;
    const stdfs::path img = dir / "gta3.img";
    test::RawImg raw;
    // The second argument is the entry's length in 2048-byte sectors, so the 3000-byte payload
    // spans 2 sectors.
    raw.entry("other.txd", 1, test::pattern_bytes(100, 1));
    raw.entry("infernus.dff", 2, test::pattern_bytes(3000, 2));  // two sectors
    test::write_raw_img(img, raw);

    const fs::Result<AssetBytes> found = AssetLoader::read_archive_entry_by_name(img, "INFERNUS.DFF");
    ASSERT_TRUE(found.is_ok()) << error_of(found);
    Bytes expected = test::pattern_bytes(3000, 2);
    // The read returns whole sectors, so the expected bytes are padded with zeros to 2 * 2048 =
    // 4096.
    expected.resize(2 * 2048, 0);
    EXPECT_EQ(*found.value, expected);

    const fs::Result<AssetBytes> absent = AssetLoader::read_archive_entry_by_name(img, "cheetah.dff");
    EXPECT_EQ(error_of(absent), "Entry not found in IMG archive.");
    // The detail echoes the name as it was asked for.
    EXPECT_EQ(absent.error->detail, "cheetah.dff");

    // A file with no directory is not an error of its own kind; lookups in it just report not
    // found.
    write_bytes(dir / "plain.img", test::pattern_bytes(4096, 0));  // no VER2 directory
    const fs::Result<AssetBytes> plain = AssetLoader::read_archive_entry_by_name(dir / "plain.img", "x.dff");
    EXPECT_EQ(error_of(plain), "Entry not found in IMG archive.");
    EXPECT_EQ(plain.error->detail, "x.dff");
}

// ---- texture resolution ----------------------------------------------------

core::rw::TxdTexture texture(std::string name, bool supported, std::size_t mips, std::string reason = "") {
    // Builds a texture with the given count of mip levels; zero models a texture marked supported
    // that has nothing decoded.
    core::rw::TxdTexture t;
    t.name = std::move(name);
    t.is_supported = supported;
    t.unsupported_reason = std::move(reason);
    t.mips.resize(mips);
    return t;
}

SharedTxd dictionary(std::string source, std::vector<core::rw::TxdTexture> textures) {
    core::rw::TxdDictionary d;
    d.source_name = std::move(source);
    d.textures = std::move(textures);
    // Dictionaries are shared and const, so tests can compare binding pointers against their
    // texture addresses.
    return std::make_shared<const core::rw::TxdDictionary>(std::move(d));
}

LoadedDffSession session_of(std::vector<std::string> names, std::vector<SharedTxd> txds) {
    LoadedDffSession s;
    s.model.texture_names = std::move(names);
    s.txds = std::move(txds);
    return s;
}

TEST(AssetLoaderResolve, FirstUsableTextureWinsAndSkippedOnesWarn) {
    const SharedTxd own = dictionary("car.txd", {texture("Body", false, 0, "Bad format."),
                                                 texture("glass", true, 0),  // supported but nothing decoded
                                                 texture("rim", true, 1)});
    const SharedTxd vehicle = dictionary("vehicle.txd", {texture("body", true, 1), texture("BODY", true, 1),
                                                         texture("glass", false, 0, "Late.")});
    // The null first entry must be skipped. "Rim" and "rim" share one lower-cased key, giving 4
    // bindings for 5 names. For "BODY", car.txd's unsupported "Body" warns before vehicle.txd's
    // "body" wins. "glass" warns once per dictionary, and "none" matches nothing and does not
    // warn.
    LoadedDffSession s = session_of({"BODY", "glass", "Rim", "rim", "none"}, {nullptr, own, vehicle});
    AssetLoader::resolve_dff_textures(s);

    ASSERT_EQ(s.texture_bindings.size(), 4u);
    const TextureBindingInfo& body = s.texture_bindings.at("body");
    EXPECT_EQ(body.texture_name, "BODY");
    EXPECT_TRUE(body.resolved);
    EXPECT_EQ(body.txd_name, "vehicle.txd");
    EXPECT_EQ(body.texture, &vehicle->textures[0]);  // first usable in file order

    const TextureBindingInfo& rim = s.texture_bindings.at("rim");
    EXPECT_EQ(rim.texture_name, "Rim");  // the first spelling keeps the key
    EXPECT_EQ(rim.texture, &own->textures[2]);

    const TextureBindingInfo& glass = s.texture_bindings.at("glass");
    EXPECT_FALSE(glass.resolved);
    EXPECT_EQ(glass.txd_name, "");
    EXPECT_EQ(glass.texture, nullptr);
    EXPECT_FALSE(s.texture_bindings.at("none").resolved);

    // Warnings follow name order, then dictionary order, and quote the model's spelling; a
    // supported texture with no mips warns with an empty reason.
    EXPECT_EQ(s.texture_warnings,
              (std::vector<std::string>{"Texture 'BODY' found in car.txd but format is unsupported: Bad format.",
                                        "Texture 'glass' found in car.txd but format is unsupported: ",
                                        "Texture 'glass' found in vehicle.txd but format is unsupported: Late."}));
}

TEST(AssetLoaderResolve, ResolvingAgainStartsFresh) {
    const SharedTxd broken = dictionary("a.txd", {texture("t", false, 0, "R.")});
    // Each run must clear the earlier bindings and warnings: the same input twice yields 2
    // warnings, not 4.
    LoadedDffSession s = session_of({"t"}, {broken, broken});  // listed twice: warned twice
    AssetLoader::resolve_dff_textures(s);
    EXPECT_EQ(s.texture_warnings.size(), 2u);
    AssetLoader::resolve_dff_textures(s);
    EXPECT_EQ(s.texture_warnings.size(), 2u);
    EXPECT_FALSE(s.texture_bindings.at("t").resolved);

    // A dictionary attached at the front takes over; the later broken ones are never looked at.
    const SharedTxd attached = dictionary("mine.txd", {texture("T", true, 1)});
    s.txds.insert(s.txds.begin(), attached);
    AssetLoader::resolve_dff_textures(s);
    EXPECT_EQ(s.texture_bindings.at("t").txd_name, "mine.txd");
    EXPECT_TRUE(s.texture_warnings.empty());

    // With no names left, the binding map ends up empty instead of keeping the old key.
    s.model.texture_names.clear();
    AssetLoader::resolve_dff_textures(s);
    EXPECT_TRUE(s.texture_bindings.empty());
    EXPECT_TRUE(s.texture_warnings.empty());
}

// ---- model and dictionary files -----------------------------------------------

TEST(AssetLoaderFiles, ModelFindsSiblingDictionaryByStem) {
    struct Case { const char* model; const char* sibling; };
    // The sibling is the model's stem plus ".txd": "car.lod.dff" gives "car.lod.txd", and
    // std::filesystem takes ".dff" whole as its stem, giving ".dff.txd".
    const Case cases[] = {
        {"Infernus.dff", "Infernus.txd"},
        {"Infernus.dff", "INFERNUS.TXD"},  // Linux: the name is matched without regard to case
        {"car.lod.dff", "car.lod.txd"},    // only the last extension goes
        {"noext", "noext.txd"},
        {".dff", ".dff.txd"},              // a leading dot is part of the stem
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " -> " + c.sibling);
        // A fresh folder for each case keeps an earlier sibling from being found.
        test::ScratchDir dir;
        write_bytes(dir / c.model, model_with_textures({"paint"}));
        write_bytes(dir / c.sibling, test::txd_of({usable_texture("PAINT")}));
        fs::Result<LoadedDffSession> r = AssetLoader::load_dff_from_file_sync(dir / c.model);
        ASSERT_TRUE(r.is_ok()) << r.error->message;
#ifdef _WIN32
        // The file system matches the name without regard to case and the
        // dictionary keeps the spelling asked for: the model's stem and ".txd".
        const std::string expected = stdfs::path(c.model).stem().string() + ".txd";
#else
        const std::string expected = c.sibling;
#endif
        // Off Windows, the recorded dictionary name is the spelling found on disk.
        EXPECT_EQ(txd_names(*r.value), std::vector<std::string>{expected});
        EXPECT_EQ(r.value->texture_bindings.at("paint").txd_name, expected);
        EXPECT_TRUE(r.value->texture_bindings.at("paint").resolved);
        // A loose file has no archive of origin.
        EXPECT_FALSE(r.value->source_archive.has_value());
        EXPECT_EQ(r.value->model.source_name, c.model);
    }
}

TEST(AssetLoaderFiles, SiblingChoiceAndSkips) {
#ifdef _WIN32
    GTEST_SKIP() << "names differing only in case cannot stand side by side on Windows";
#endif
    test::ScratchDir dir;
    const Bytes model = model_with_textures({"paint"});
    write_bytes(dir / "Car.dff", model);

    // Nothing beside it, or only a folder of that name: no dictionary, nothing bound.
    stdfs::create_directory(dir / "Car.txd");
    // A folder named like the sibling is passed over, and the model still loads.
    fs::Result<LoadedDffSession> none = AssetLoader::load_dff_from_file_sync(dir / "Car.dff");
    ASSERT_TRUE(none.is_ok());
    EXPECT_TRUE(none.value->txds.empty());
    EXPECT_FALSE(none.value->texture_bindings.at("paint").resolved);

    // A file spelled otherwise is found beside the folder; the exact spelling wins over it.
    write_bytes(dir / "CAR.txd", test::txd_of({usable_texture("paint")}));
    // "CAR.txd" is matched without regard to case while the folder still occupies the exact name.
    EXPECT_EQ(txd_names(*AssetLoader::load_dff_from_file_sync(dir / "Car.dff").value),
              std::vector<std::string>{"CAR.txd"});
    // The folder goes so that both an exact and a differently cased file can stand side by side.
    stdfs::remove(dir / "Car.txd");
    write_bytes(dir / "car.txd", test::txd_of({usable_texture("paint")}));
    write_bytes(dir / "Car.txd", test::txd_of({usable_texture("paint")}));
    EXPECT_EQ(txd_names(*AssetLoader::load_dff_from_file_sync(dir / "Car.dff").value),
              std::vector<std::string>{"Car.txd"});

    // Extra dictionaries come first, even the sibling's own.
    const SharedTxd extra = *AssetLoader::load_txd_from_file_sync(dir / "Car.txd").value;
    fs::Result<LoadedDffSession> both = AssetLoader::load_dff_from_file_sync(dir / "Car.dff", {extra});
    ASSERT_TRUE(both.is_ok());
    EXPECT_EQ(txd_names(*both.value), (std::vector<std::string>{"Car.txd", "Car.txd"}));
    EXPECT_EQ(both.value->txds[0], extra);
    EXPECT_EQ(both.value->texture_bindings.at("paint").texture, &extra->textures[0]);

    // A sibling that is no dictionary is left out without a trace.
    write_bytes(dir / "Car.txd", test::pattern_bytes(64, 1));
    // An unreadable sibling does not fail the model load.
    fs::Result<LoadedDffSession> broken = AssetLoader::load_dff_from_file_sync(dir / "Car.dff");
    ASSERT_TRUE(broken.is_ok());
    EXPECT_TRUE(broken.value->txds.empty());
    EXPECT_TRUE(broken.value->texture_warnings.empty());
}

// The synchronous loaders report messages naming the file kind, unlike the readers' generic ones.
TEST(AssetLoaderFiles, FailuresComeFromTheParsers) {
    test::ScratchDir dir;
    const fs::Result<LoadedDffSession> missing = AssetLoader::load_dff_from_file_sync(dir / "gone.dff");
    ASSERT_FALSE(missing.is_ok());
    EXPECT_EQ(missing.error->message, "Failed to stat DFF file.");

    write_bytes(dir / "junk.dff", test::pattern_bytes(40, 0));
    // Forty pattern bytes are not a model; only the failure is checked, not its wording.
    EXPECT_FALSE(AssetLoader::load_dff_from_file_sync(dir / "junk.dff").is_ok());

    const fs::Result<SharedTxd> txd = AssetLoader::load_txd_from_file_sync(dir / "gone.txd");
    ASSERT_FALSE(txd.is_ok());
    EXPECT_EQ(txd.error->message, "Failed to stat TXD file.");
}

// ---- background loads from files ---------------------------------------------

AssetLoadCompletion only_completion(AssetLoader& loader) {
    // Joining first makes the worker's completion queued before polling. An empty queue returns a
    // default completion, so the test continues rather than indexing an empty vector.
    loader.join_worker();
    EXPECT_FALSE(loader.is_busy());
    std::vector<AssetLoadCompletion> done = loader.poll_completions();
    EXPECT_EQ(done.size(), 1u);
    return done.empty() ? AssetLoadCompletion{} : std::move(done.front());
}

TEST(AssetLoaderBackground, FileLoadsQueueOneCompletionEach) {
    test::ScratchDir dir;
    stdfs::create_directory(dir / "models");
    write_bytes(dir / "models" / "Car.dff", model_with_textures({"paint"}));
    write_bytes(dir / "models" / "Car.txd", test::txd_of({usable_texture("paint")}));

    AssetLoader loader;
    // A new loader has nothing queued and is idle.
    EXPECT_TRUE(loader.poll_completions().empty());
    EXPECT_FALSE(loader.is_busy());

    loader.start_load_dff_from_file(dir / "models" / "Car.dff");
    AssetLoadCompletion model = only_completion(loader);
    EXPECT_EQ(model.kind, AssetLoadKind::Dff);
    EXPECT_TRUE(model.success);
    EXPECT_EQ(model.message, "Loaded DFF: Car.dff");
    EXPECT_EQ(model.detail, "");
    ASSERT_TRUE(model.session.has_value());
    EXPECT_TRUE(model.session->texture_bindings.at("paint").resolved);
    // A model completion carries a session and no dictionary; a dictionary completion carries the
    // reverse.
    EXPECT_EQ(model.txd, nullptr);

    // The false flag gives kind Txd; the true flag below gives ModelTxd.
    loader.start_load_txd_from_file(dir / "models" / "Car.txd", false);
    AssetLoadCompletion txd = only_completion(loader);
    EXPECT_EQ(txd.kind, AssetLoadKind::Txd);
    EXPECT_TRUE(txd.success);
    EXPECT_EQ(txd.message, "Loaded TXD: Car.txd");
    ASSERT_NE(txd.txd, nullptr);
    EXPECT_EQ(txd.txd->source_name, "Car.txd");
    EXPECT_FALSE(txd.session.has_value());

    // A failed attach still reports its kind, so the model workspace sees it.
    loader.start_load_txd_from_file(dir / "models" / "gone.txd", true);
    AssetLoadCompletion attach = only_completion(loader);
    EXPECT_EQ(attach.kind, AssetLoadKind::ModelTxd);
    EXPECT_FALSE(attach.success);
    // The failure message is passed through from the synchronous loader.
    EXPECT_EQ(attach.message, "Failed to stat TXD file.");
    EXPECT_FALSE(attach.detail.empty());
    EXPECT_EQ(attach.txd, nullptr);

    loader.start_load_dff_from_file(dir / "models" / "gone.dff");
    AssetLoadCompletion failed = only_completion(loader);
    EXPECT_EQ(failed.kind, AssetLoadKind::Dff);
    EXPECT_EQ(failed.message, "Failed to stat DFF file.");
    EXPECT_FALSE(failed.session.has_value());
}

// Completions pile up in finishing order while nobody polls.
TEST(AssetLoaderBackground, UnpolledCompletionsKeepTheirOrder) {
    test::ScratchDir dir;
    AssetLoader loader;
    // Both files are missing; failed loads still queue a completion each.
    loader.start_load_txd_from_file(dir / "a.txd", false);
    // Joining between starts fixes the finishing order being tested.
    loader.join_worker();
    loader.start_load_dff_from_file(dir / "b.dff");
    loader.join_worker();
    const std::vector<AssetLoadCompletion> done = loader.poll_completions();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].kind, AssetLoadKind::Txd);
    EXPECT_EQ(done[1].kind, AssetLoadKind::Dff);
    // Polling drains the queue, so a second poll finds nothing.
    EXPECT_TRUE(loader.poll_completions().empty());
}

// Matches the decode hook's signature and throws, to stand for an exception raised during level
// decoding.
void throw_in_decode(const core::rw::TxdTexture&, std::size_t) { throw std::runtime_error("decoder blew up"); }

TEST(AssetLoaderBackground, ThrowingLoadEndsAsFailure) {
    test::ScratchDir dir;
    write_bytes(dir / "a.txd", test::txd_of({usable_texture("t")}));
    AssetLoader loader;
    // The hook is global, so it is reset after only_completion has joined the worker; later tests
    // must not see it.
    core::rw::detail::before_level_decode = throw_in_decode;
    loader.start_load_txd_from_file(dir / "a.txd", true);
    AssetLoadCompletion c = only_completion(loader);
    core::rw::detail::before_level_decode = nullptr;
    EXPECT_EQ(c.kind, AssetLoadKind::ModelTxd);
    EXPECT_FALSE(c.success);
    // The exception must be caught on the worker and turned into a failed completion, with a
    // generic message and the exception's text as its detail.
    EXPECT_EQ(c.message, "Asset load failed unexpectedly.");
    EXPECT_EQ(c.detail, "decoder blew up");
    EXPECT_EQ(c.txd, nullptr);
}

}  // namespace
}  // namespace zedireve::app
