/*
 * Checks how models and texture dictionaries are loaded from an opened archive document, both
 * synchronously and through the loader's worker. Each test writes a raw IMG with open_archive and
 * opens it as an ArchiveDocument. Some tests then stage deletes, renames, imports or replacements.
 * They check which dictionaries a model finds and in what order, how its textures bind, and the
 * messages for deleted, unknown or changed entries. Staged edits are read as they stand. Files
 * staged from disk are read when the load runs, entries left in the archive are read from their
 * byte range, and an archive whose bytes no longer match yields kArchiveChangedMessage.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ArchiveController.h"
#include "app/ArchiveDocument.h"
#include "app/AssetFixtures.h"
#include "app/AssetLoader.h"
#include "support/BackgroundTasks.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;
using namespace test::asset;
using test::Bytes;

struct NamedPayload {
    std::string name;
    Bytes bytes;
};

// An archive holding the payloads one after another, opened as a document.
ArchiveDocument open_archive(const stdfs::path& img, const std::vector<NamedPayload>& payloads) {
    test::RawImg raw;
    std::uint32_t sector = 1;
    for (const NamedPayload& p : payloads) {
        raw.entry(p.name, sector, p.bytes);
        // Entries sit back to back, each taking its size rounded up to whole 2048-byte sectors.
        // For example, a 5000-byte payload at sector 1 takes (5000 + 2047) / 2048 = 3 sectors, so
        // the next entry starts at sector 4.
        sector += static_cast<std::uint32_t>((p.bytes.size() + 2047) / 2048);
    }
    test::write_raw_img(img, raw);
    fs::Result<ArchiveDocument> doc = ArchiveDocument::open(img, core::ValidationOptions{});
    EXPECT_TRUE(doc.is_ok());
    return std::move(*doc.value);
}

// Looks for an exact, case-sensitive name and takes the first match. If none matches, it records a
// failure and returns 0.
std::uint64_t id_of(const ArchiveDocument& doc, const std::string& name) {
    for (const DocumentEntry& e : doc.entries) {
        if (e.name == name) return e.id;
    }
    ADD_FAILURE() << "no entry " << name;
    return 0;
}

// Stages a file as a new entry named after it.
std::uint64_t import_file(ArchiveDocument& doc, const stdfs::path& file) {
    // A single new file causes no duplicate, so the Ask policy is never consulted. The id is taken
    // from the last entry, where the staged import is expected to land.
    const fs::Result<ImportReport> r = doc.stage_import({file}, DuplicateImportPolicy::Ask);
    EXPECT_TRUE(r.is_ok() && r.value->added == 1);
    return doc.entries.back().id;
}

// On failure, the error's message is streamed with the expectation so the cause shows in the test
// log.
void expect_ok(const fs::Result<void>& r) { EXPECT_TRUE(r.is_ok()) << (r.error ? r.error->message : ""); }

// The model of an archive entry comes back with its textures bound from the
// archive's own, vehicle and generic dictionaries.
TEST(AssetLoaderDocument, ModelFromEntryBindsArchiveDictionaries) {
    test::ScratchDir dir;
    const stdfs::path img = dir / "gta3.img";
    ArchiveDocument doc = open_archive(
        img, {{"Infernus.DFF", model_with_textures({"body", "wheel", "plate", "sky"})},
              {"INFERNUS.txd", test::txd_of({console_texture("wheel"), usable_texture("Body")})},
              {"vehicle.txd", test::txd_of({usable_texture("wheel"), usable_texture("body")})},
              {"generic.txd", test::txd_of({usable_texture("plate")})},
              {"other.txd", test::txd_of({usable_texture("sky")})}});
    const std::uint64_t model_id = id_of(doc, "Infernus.DFF");

    AssetLoader loader;
    loader.start_load_dff_from_document(doc, model_id);
    loader.join_worker();
    std::vector<AssetLoadCompletion> done = loader.poll_completions();
    ASSERT_EQ(done.size(), 1u);
    AssetLoadCompletion& c = done[0];
    ASSERT_TRUE(c.success) << c.message << " " << c.detail;
    EXPECT_EQ(c.kind, AssetLoadKind::Dff);
    EXPECT_EQ(c.message, "Loaded DFF: Infernus.DFF");
    ASSERT_TRUE(c.session.has_value());
    const LoadedDffSession& s = *c.session;
    EXPECT_EQ(s.model.source_name, "Infernus.DFF");
    EXPECT_EQ(s.source_archive, img);
    EXPECT_EQ(txd_names(s), (std::vector<std::string>{"INFERNUS.txd", "vehicle.txd", "generic.txd"}));

    // Traced from the payloads: Body in INFERNUS.txd matches body regardless of case. INFERNUS.txd
    // also lists wheel, but on a console platform, so wheel falls through to vehicle.txd and
    // leaves a warning. plate is found in generic.txd. sky exists only in other.txd, which the
    // model never searches, so it stays unresolved with an empty dictionary name.
    struct Bound { const char* key; bool resolved; const char* txd; };
    for (const Bound& b : {Bound{"body", true, "INFERNUS.txd"}, Bound{"wheel", true, "vehicle.txd"},
                           Bound{"plate", true, "generic.txd"}, Bound{"sky", false, ""}}) {
        SCOPED_TRACE(b.key);
        const TextureBindingInfo& binding = s.texture_bindings.at(b.key);
        EXPECT_EQ(binding.resolved, b.resolved);
        EXPECT_EQ(binding.txd_name, b.txd);
        if (b.resolved) {
            ASSERT_NE(binding.texture, nullptr);
            EXPECT_EQ(core::to_ascii_lower(binding.texture->name), b.key);
            // The spec stores 10, 20, 30, 255, but the decoded level reads 30, 20, 10, 255: the
            // first and third channels come back swapped.
            EXPECT_EQ(binding.texture->mips.at(0).rgba, (Bytes{30, 20, 10, 255}));
        }
    }
    EXPECT_EQ(s.texture_warnings, std::vector<std::string>{"Texture 'wheel' found in INFERNUS.txd but format is "
                                                           "unsupported: " + std::string(kConsoleReason)});

    // The synchronous form puts the caller's dictionaries first.
    const SharedTxd extra = *AssetLoader::load_txd_from_document_sync(doc, id_of(doc, "other.txd")).value;
    // Passing other.txd as a caller dictionary puts it ahead of the archive's own, which is what
    // lets sky resolve here.
    fs::Result<LoadedDffSession> sync = AssetLoader::load_dff_from_document_sync(doc, model_id, {extra});
    ASSERT_TRUE(sync.is_ok());
    EXPECT_EQ(txd_names(*sync.value), (std::vector<std::string>{"other.txd", "INFERNUS.txd", "vehicle.txd",
                                                                "generic.txd"}));
    EXPECT_TRUE(sync.value->texture_bindings.at("sky").resolved);
}

// Which dictionaries a model entry finds, in order.
TEST(AssetLoaderDocument, DictionarySearchOrder) {
    const Bytes model = model_with_textures({"t"});
    const Bytes txd = test::txd_of({usable_texture("t")});
    struct Case { const char* model; std::vector<const char*> others; std::vector<std::string> expected; };
    // Each expected list is traced from its model name. vehicle.dff finds vehicle.txd twice, once
    // as its own dictionary and once as the vehicle dictionary, then generic.txd. noext has no
    // extension and finds NOEXT.TXD regardless of case. car.lod.dff drops only its last extension,
    // so car.txd is never found. .dff is taken whole and finds .dff.txd, not .txd. For a.dff,
    // A.TXD comes before a.txd in the archive and wins.
    const Case cases[] = {
        {"vehicle.dff", {"generic.txd", "vehicle.txd"}, {"vehicle.txd", "vehicle.txd", "generic.txd"}},
        {"noext", {"NOEXT.TXD"}, {"NOEXT.TXD"}},
        {"car.lod.dff", {"car.txd", "car.lod.txd"}, {"car.lod.txd"}},
        {".dff", {".txd", ".dff.txd"}, {".dff.txd"}},
        {"a.dff", {"A.TXD", "a.txd"}, {"A.TXD"}},  // the first in list order
        {"a.dff", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        test::ScratchDir dir;
        std::vector<NamedPayload> payloads{{c.model, model}};
        for (const char* other : c.others) payloads.push_back({other, txd});
        ArchiveDocument doc = open_archive(dir / "x.img", payloads);
        fs::Result<LoadedDffSession> r = AssetLoader::load_dff_from_document_sync(doc, id_of(doc, c.model));
        ASSERT_TRUE(r.is_ok()) << r.error->message;
        EXPECT_EQ(txd_names(*r.value), c.expected);
        // A texture binds exactly when at least one dictionary was found.
        EXPECT_EQ(r.value->texture_bindings.at("t").resolved, !c.expected.empty());
    }
}

// The deleted car.txd held only texture old. The imported CAR.TXD, in another case, stands in as
// the model's own dictionary. veh.txd counts as the vehicle dictionary only under its new name.
// paint exists only in the rewrite made after staging, so resolving paint proves the file is read
// at load time.
TEST(AssetLoaderDocument, EditedEntriesAreReadAsTheyStand) {
    test::ScratchDir dir;
    const stdfs::path img = dir / "x.img";
    ArchiveDocument doc = open_archive(img, {{"car.dff", model_with_textures({"paint", "chrome"})},
                                             {"car.txd", test::txd_of({usable_texture("old")})},
                                             {"veh.txd", test::txd_of({usable_texture("chrome")})},
                                             {"generic.txd", test::pattern_bytes(50, 1)}});
    // The loaded dictionary is deleted; one imported in another case takes its place.
    ASSERT_TRUE(doc.stage_delete({id_of(doc, "car.txd")}).is_ok());
    stdfs::create_directory(dir / "in");
    write_bytes(dir / "in" / "CAR.TXD", test::txd_of({usable_texture("old")}));
    const std::uint64_t imported = import_file(doc, dir / "in" / "CAR.TXD");
    // A renamed entry is found under its new name.
    expect_ok(doc.stage_rename(id_of(doc, "veh.txd"), "vehicle.txd"));
    // The staged file changed after staging: it is read whole as it is now.
    write_bytes(dir / "in" / "CAR.TXD", test::txd_of({usable_texture("old"), usable_texture("paint")}));

    const std::uint64_t model_id = id_of(doc, "car.dff");
    fs::Result<LoadedDffSession> r = AssetLoader::load_dff_from_document_sync(doc, model_id);
    ASSERT_TRUE(r.is_ok());
    // generic.txd does not parse: left out without a warning.
    EXPECT_EQ(txd_names(*r.value), (std::vector<std::string>{"CAR.TXD", "vehicle.txd"}));
    EXPECT_TRUE(r.value->texture_bindings.at("paint").resolved);
    EXPECT_TRUE(r.value->texture_bindings.at("chrome").resolved);
    EXPECT_TRUE(r.value->texture_warnings.empty());

    const fs::Result<AssetBytes> staged = AssetLoader::read_document_entry_bytes(doc, imported);
    ASSERT_TRUE(staged.is_ok());
    // Equals the file's size now, which includes the texture added after staging.
    EXPECT_EQ(staged.value->size(), stdfs::file_size(dir / "in" / "CAR.TXD"));
    fs::Result<SharedTxd> txd = AssetLoader::load_txd_from_document_sync(doc, imported);
    ASSERT_TRUE(txd.is_ok());
    EXPECT_EQ((*txd.value)->source_name, "CAR.TXD");
    EXPECT_EQ((*txd.value)->textures.size(), 2u);

    // A replaced model is read from its file; one left in the archive from its byte range.
    const DocumentEntry& model = *doc.find_by_id(model_id);
    const fs::Result<AssetBytes> range = AssetLoader::read_document_entry_bytes(doc, model_id);
    ASSERT_TRUE(range.is_ok());
    EXPECT_EQ(range.value->size(), model.size_bytes);
    // Cutting the archive one byte short of the model's end makes its range run past the file. The
    // raw read and the model load then both report kArchiveChangedMessage.
    stdfs::resize_file(img, model.offset_bytes + model.size_bytes - 1);  // the archive lost its tail
    EXPECT_EQ(AssetLoader::read_document_entry_bytes(doc, model_id).error->message, kArchiveChangedMessage);
    EXPECT_EQ(AssetLoader::load_dff_from_document_sync(doc, model_id).error->message, kArchiveChangedMessage);
    write_bytes(dir / "in" / "car.dff", model_with_textures({"paint"}));
    // Once replaced, the model is read from the new file, so the truncated archive no longer stops
    // the load.
    expect_ok(doc.stage_replace(model_id, dir / "in" / "car.dff"));
    fs::Result<LoadedDffSession> replaced = AssetLoader::load_dff_from_document_sync(doc, model_id);
    ASSERT_TRUE(replaced.is_ok()) << replaced.error->message;
    EXPECT_EQ(replaced.value->model.texture_names, std::vector<std::string>{"paint"});
}

TEST(AssetLoaderDocument, MissingOrDeletedEntries) {
    test::ScratchDir dir;
    ArchiveDocument doc = open_archive(dir / "x.img", {{"a.dff", model_with_textures({"t"})},
                                                       {"a.txd", test::txd_of({usable_texture("t")})}});
    const std::uint64_t dff = id_of(doc, "a.dff");
    const std::uint64_t txd = id_of(doc, "a.txd");
    ASSERT_TRUE(doc.stage_delete({dff, txd}).is_ok());

    AssetLoader loader;
    // Deleted ids, 999 (never used) and 0 all get the same treatment.
    for (std::uint64_t id : {dff, txd, std::uint64_t{999}, std::uint64_t{0}}) {
        SCOPED_TRACE(id);
        loader.start_load_dff_from_document(doc, id);
        loader.start_load_txd_from_document(doc, id, false);
        // Background starts with an unusable id are refused before any work begins: the loader
        // never turns busy, and no completion is queued.
        EXPECT_FALSE(loader.is_busy());
        EXPECT_EQ(AssetLoader::load_dff_from_document_sync(doc, id).error->message, "DFF entry not found or deleted.");
        EXPECT_EQ(AssetLoader::load_txd_from_document_sync(doc, id).error->message, "TXD entry not found or deleted.");
        EXPECT_EQ(AssetLoader::read_document_entry_bytes(doc, id).error->message, "Entry not found or marked deleted.");
    }
    loader.join_worker();
    EXPECT_TRUE(loader.poll_completions().empty());
}

// The worker reads what the snapshot named when the load was started.
TEST(AssetLoaderDocument, BackgroundLoadsWorkOnTheirSnapshot) {
    test::ScratchDir dir;
    ArchiveDocument doc = open_archive(dir / "x.img", {{"a.txd", test::txd_of({usable_texture("t")})},
                                                       {"b.dff", test::pattern_bytes(64, 1)}});
    AssetLoader loader;
    const std::uint64_t txd = id_of(doc, "a.txd");
    // The true flag makes this a ModelTxd completion rather than a Txd one.
    loader.start_load_txd_from_document(doc, txd, true);
    // The rename and delete are staged after the start, yet the result keeps the name and bytes
    // from when the load began.
    expect_ok(doc.stage_rename(txd, "renamed.txd"));
    ASSERT_TRUE(doc.stage_delete({txd}).is_ok());
    loader.join_worker();
    std::vector<AssetLoadCompletion> done = loader.poll_completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].kind, AssetLoadKind::ModelTxd);
    EXPECT_TRUE(done[0].success);
    EXPECT_EQ(done[0].message, "Loaded TXD: a.txd");
    ASSERT_NE(done[0].txd, nullptr);
    EXPECT_EQ(done[0].txd->source_name, "a.txd");

    // A model that does not parse ends as a failed completion with the parser's words.
    const std::uint64_t junk = id_of(doc, "b.dff");
    loader.start_load_dff_from_document(doc, junk);
    loader.join_worker();
    done = loader.poll_completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].kind, AssetLoadKind::Dff);
    EXPECT_FALSE(done[0].success);
    // The junk bytes are parsed directly so the completion's message and detail can be compared
    // word for word with the parser's.
    const fs::Result<core::rw::DffModel> direct =
        core::rw::DffParser::parse_bytes(*AssetLoader::read_document_entry_bytes(doc, junk).value, "b.dff");
    ASSERT_FALSE(direct.is_ok());
    EXPECT_EQ(done[0].message, direct.error->message);
    EXPECT_EQ(done[0].detail, direct.error->detail);
    EXPECT_FALSE(done[0].session.has_value());
}

// A commit has replaced the archive, and the tab still holds the document of
// the file before until the next frame installs the new one. In the new file
// b.dff sits where a.dff was: a load of a.dff from the old document fails with
// the changed-on-disk sentence instead of handing over model b as a.dff.
TEST(AssetLoaderDocument, AModelFromATabWhoseArchiveWasReplacedFails) {
    test::ScratchDir dir;
    const stdfs::path img = dir / "x.img";
    // The document returned here is discarded; the call is used only to write the archive file.
    open_archive(img, {{"gone.txd", test::txd_of({usable_texture("t")})},
                       {"a.dff", model_with_textures({"from_a"})},
                       {"b.dff", model_with_textures({"from_b"})}});
    ArchiveController controller(dir / "settings.json");
    ASSERT_TRUE(controller.open_archive_sync(img).is_ok());
    const ArchiveDocument& before = *controller.documents[0];
    const std::uint64_t a = id_of(before, "a.dff");
    ASSERT_TRUE(controller.stage_delete_active({id_of(before, "gone.txd")}).is_ok());
    // Deleting gone.txd makes the commit rewrite the archive, so b.dff now sits where a.dff was.
    controller.start_commit_active(false);
    ASSERT_TRUE(test::wait_idle(controller, std::chrono::seconds(60)));
    // The commit's completion is waiting but has not been polled, so documents[0] is still the
    // document from before the commit.
    ASSERT_TRUE(controller.has_waiting_completions());

    AssetLoader loader;
    loader.start_load_dff_from_document(before, a);
    loader.join_worker();
    std::vector<AssetLoadCompletion> done = loader.poll_completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].success);
    EXPECT_EQ(done[0].message, kArchiveChangedMessage);
    EXPECT_FALSE(done[0].session.has_value());
    EXPECT_EQ(AssetLoader::load_dff_from_document_sync(before, a).error->message, kArchiveChangedMessage);
    EXPECT_EQ(AssetLoader::read_document_entry_bytes(before, id_of(before, "b.dff")).error->message,
              kArchiveChangedMessage);

    // Installed, the new document reads the model where it now is.
    ASSERT_TRUE(controller.poll_completions().front().success);
    // Polling installed a new document, so documents[0] is read again and not taken from before.
    const ArchiveDocument& after = *controller.documents[0];
    fs::Result<LoadedDffSession> loaded = AssetLoader::load_dff_from_document_sync(after, id_of(after, "a.dff"));
    ASSERT_TRUE(loaded.is_ok()) << loaded.error->message;
    EXPECT_EQ(loaded.value->model.texture_names, std::vector<std::string>{"from_a"});
}

}  // namespace
}  // namespace zedireve::app
