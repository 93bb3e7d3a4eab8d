// PocketTTS text chunking and preparation, the constants loader, voice prompts and errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Sonaro/TTS/PocketTTS/PocketTTSError.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsConstantsLoader.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "Sonaro/TTS/PocketTTS/SubwordTokenizer.h"
#include "tests/Sonaro/TTS/PocketTTS/PocketTtsTestSupport.h"
#include "tests/support/HeldReads.h"
#include "tests/support/TempDir.h"

namespace sonaro {
namespace {

using namespace pockettest;
using Strings = std::vector<std::string>;
using LoadError = PocketTtsConstantsLoader::LoadError;

// Checks the text and file side of PocketTTS without running a model: how a text is cut into
// sentences, clauses and chunks, how a chunk is prepared and turned into embedding rows, and how
// the constants and voice prompts are loaded or refused. The splitting tests share one tokenizer,
// built on first use from the generated English vocabulary, so their budgets count that
// vocabulary's tokens. The loader tests write a complete constants folder into a temporary
// directory, damage one thing in it and compare the exact error. They change files freely because
// no two tests share a directory.
const SentencePieceTokenizer& english() {
    static const SentencePieceTokenizer tokenizer(sentencePieceModel(englishPieces()));
    return tokenizer;
}

// A period is judged by its neighbours: it does not split after a known abbreviation in any case
// tried here ("Dr.", "ETC."), after a single initial, or between digits as in 3.50. Terminators
// stay with their sentence, and a run is not merged, so "Wait..." gives three sentences, two of
// them a bare period.
TEST(PocketTtsText, SentencesEndAtTerminatorsButNotAfterAbbreviationsInitialsOrInsideNumbers) {
    const struct {
        std::string text;
        Strings sentences;
    } cases[] = {
        {"Dr. Smith arrived. Then he left.", {"Dr. Smith arrived.", "Then he left."}},
        {"J. Smith came. Bye.", {"J. Smith came.", "Bye."}},
        {"It costs 3.50 now. Yes.", {"It costs 3.50 now.", "Yes."}},
        {"Stop! Go? Now.", {"Stop!", "Go?", "Now."}},
        {"Wait...", {"Wait.", ".", "."}},
        {"ETC. done", {"ETC. done"}},
        {"  no terminator  ", {"no terminator"}},
        // Line breaks survive: only spaces and tabs are trimmed here.
        {"a\nb. c", {"a\nb.", "c"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PocketTtsSynthesizer::splitIntoSentences(c.text), c.sentences);
    }
}

// The delimiter stays at the end of its clause. A comma is kept inside a number only with a digit
// on both sides: "1,000" stays whole, while in ",1," the first comma has no digit before it and
// the last none after it, so both split.
TEST(PocketTtsText, ClausesEndAtDelimitersExceptACommaBetweenNumbers) {
    EXPECT_EQ(PocketTtsSynthesizer::splitIntoClauses("1,000 people, 20 cars"),
              (Strings{"1,000 people,", "20 cars"}));
    EXPECT_EQ(PocketTtsSynthesizer::splitIntoClauses("a; b: c"), (Strings{"a;", "b:", "c"}));
    EXPECT_EQ(PocketTtsSynthesizer::splitIntoClauses(",1,"), (Strings{",", "1,"}));
}

// Budgets count tokens, not words: each listed whole word is one token and each punctuation mark
// another. In "hello. world. the. it. is." a sentence costs 2, so three fill the budget of 6 and a
// fourth would make 8. "xyzxyzxyz" has no piece of its own and falls back to single letters, 9
// tokens against a budget of 3.
TEST(PocketTtsText, ChunksStayWithinTheBudgetByTheCountOfTheJoinedText) {
    const struct {
        std::string text;
        int budget;
        Strings chunks;
    } cases[] = {
        // Within the budget: one chunk, trimmed, however many sentences.
        {"  hello. world.\n", 5, {"hello. world."}},
        {"", 50, {""}},
        {" \n\t ", 50, {""}},
        // Sentences merge greedily while the joined text stays within the budget.
        {"hello world. the world is hello.", 5, {"hello world.", "the world is hello."}},
        {"hello. world. the. it. is.", 6, {"hello. world. the.", "it. is."}},
        // A sentence over the budget goes by clauses, a clause over it by words.
        {"the world, is hello", 3, {"the world,", "is hello"}},
        {"the world is the world is the world", 3, {"the world is", "the world is", "the world"}},
        // A single word over the budget stays a chunk of its own between its neighbours.
        {"hello xyzxyzxyz hello", 3, {"hello", "xyzxyzxyz", "hello"}},
    };
    // Blank texts must still give one empty chunk, not an empty list, so a caller gets at least
    // one chunk to work on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PocketTtsSynthesizer::splitIntoChunks(c.text, english(), c.budget), c.chunks);
    }
    // With the real budget, a text of at most 50 tokens is one chunk.
    EXPECT_EQ(PocketTtsSynthesizer::splitIntoChunks("hello world. the world.", english(), 50),
              (Strings{"hello world. the world."}));
}

// The finer splitters never return an empty list here. A lone word over the budget comes back
// uncut, because there is no level below words, and an empty text comes back as one empty clause.
TEST(PocketTtsText, WordPiecesKeepAShortTextWhole) {
    EXPECT_EQ(PocketTtsSynthesizer::splitByWords("xyzxyzxyz", english(), 2), (Strings{"xyzxyzxyz"}));
    EXPECT_EQ(PocketTtsSynthesizer::splitByClauses("", english(), 2), (Strings{""}));
}

// The word count decides both extra results: up to four words get eight leading spaces and 3
// frames after end of speech, five or more get no padding and 1 frame. Trailing commas, semicolons
// and colons give way to a period, while an existing "?" stays. Capitalising works on UTF-8
// characters and may lengthen the text, as when sharp s becomes "SS". A text with nothing left
// gets the padding alone, without a period.
TEST(PocketTtsText, PreparedTextsAreCapitalisedTerminatedAndPaddedWhenShort) {
    const std::string pad(8, ' ');
    const struct {
        std::string text;
        std::string prepared;
        int framesAfterEos;
    } cases[] = {
        {"hello world", pad + "Hello world.", 3},
        {"  this sentence has exactly six words;;", "This sentence has exactly six words.", 1},
        {"Really?", pad + "Really?", 3},
        {"a\n\nb", pad + "A b.", 3},
        {"one two three four", pad + "One two three four.", 3},
        {"one two three four five", "One two three four five.", 1},
        {"\xc3\xa9lan vital", pad + "\xc3\x89lan vital.", 3},
        {"\xc3\x9f is", pad + "SS is.", 3},
        {"3 cats:", pad + "3 cats.", 3},
        {"", pad, 3},
        {" ,;: ", pad, 3},
    };
    // The padding is part of the prepared text, so it is also part of what gets tokenized and
    // takes up prefill positions; changing its width shifts those counts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto [prepared, frames] = PocketTtsSynthesizer::prepareText(c.text);
        EXPECT_EQ(prepared, c.prepared);
        EXPECT_EQ(frames, c.framesAfterEos);
    }
}

// The limit is (words + 2) x 12.5 frames, rounded down: one word gives 37.5, so 37, and the 21
// words of the last case give 287.5, so 287. An empty text still gets the two seconds, 25 frames.
TEST(PocketTtsText, FrameLimitIsTwoSecondsPlusOnePerWord) {
    EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames(""), 25);
    EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames("a"), 37);
    EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames("a b c d e f g h i j"), 150);
    EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames(
                  "a b c d e f g h i j k l m n o p q r s t u"),
              287);
}

// The table has 4001 rows, so 4000 is the last valid id: 4001 is clamped to it and -3 to row 0,
// instead of reading outside the table.
TEST(PocketTtsText, EmbeddingsAreTableRowsWithOutOfRangeIdsClamped) {
    std::vector<float> table(4001 * 1024);
    // Every entry is different, since k / 1024 stays below 1, and a float holds each exactly. A
    // value therefore identifies its row and column, and the checks below can use plain equality.
    for (std::int64_t r = 0; r < 4001; ++r)
        for (std::int64_t k = 0; k < 1024; ++k) table[r * 1024 + k] = tableValue(r, k);
    EXPECT_TRUE(PocketTtsSynthesizer::embedTokens({}, table).empty());
    const auto rows = PocketTtsSynthesizer::embedTokens({4000, 4001, -3, 7}, table);
    ASSERT_EQ(rows.size(), 4u);
    const std::int64_t expected[] = {4000, 4000, 0, 7};
    // The first and last columns together show that a row starts at the right offset and runs its
    // full 1024 values.
    for (std::size_t k = 0; k < rows.size(); ++k) {
        ASSERT_EQ(rows[k].size(), 1024u);
        EXPECT_EQ(rows[k][0], tableValue(expected[k], 0));
        EXPECT_EQ(rows[k][1023], tableValue(expected[k], 1023));
    }
}

TEST(PocketTtsConstants, LoadsTheBundleFromTheConstantsFolder) {
    velto::testing::TempDir repo;
    writeConstants(repo.path());
    const auto bundle = PocketTtsConstantsLoader::load(repo.path());
    ASSERT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_FLOAT_EQ(bundle.bosEmbedding[31], 0.31f);
    ASSERT_EQ(bundle.textEmbedTable.size(), 4097024u);
    // An entry in the last row shows that the table was read to its end and kept its row order;
    // the expected count is 4001 x 1024 = 4097024.
    EXPECT_EQ(bundle.textEmbedTable[4000 * 1024 + 5], tableValue(4000, 5));
    ASSERT_TRUE(bundle.tokenizer);
    EXPECT_EQ(bundle.tokenizer->pieces().size(), englishPieces().size());
}

TEST(PocketTtsConstants, FilesOfTheWrongSizeOrMissingFailWithTheirNames) {
    // Runs one load over a fresh, complete folder with a single file damaged, so the error can
    // come from that file alone. A load that succeeds is a failure too.
    const auto expectError = [](const std::function<void(const fs::path&)>& damage,
                                const LoadError& expected) {
        velto::testing::TempDir repo;
        writeConstants(repo.path());
        damage(repo.path() / "constants_bin");
        try {
            PocketTtsConstantsLoader::load(repo.path());
            ADD_FAILURE() << "loaded";
        } catch (const LoadError& e) {
            EXPECT_EQ(e, expected) << e.description();
        }
    };
    // Sizes are reported in floats, not bytes: 132 bytes are 33 floats where 32 are expected.
    expectError([](const fs::path& f) { fs::resize_file(f / "bos_emb.bin", 132); },
                LoadError::invalidSize("bos_emb", 32, 33));
    expectError([](const fs::path& f) { fs::remove(f / "bos_emb.bin"); },
                LoadError::fileNotFound("bos_emb"));
    expectError([](const fs::path& f) { fs::resize_file(f / "text_embed_table.bin", 0); },
                LoadError::invalidSize("text_embed_table", 4097024, 0));
    expectError([](const fs::path& f) { fs::remove(f / "tokenizer.model"); },
                LoadError::fileNotFound("tokenizer.model"));
    // A single byte, 0x0B: the key of field 1 with the group-start wire type and nothing after it.
    // The file exists and is small, so the failure comes from parsing, not from the size check.
    expectError([](const fs::path& f) { writeBytes(f / "tokenizer.model", varint((1 << 3) | 3)); },
                LoadError::tokenizerLoadFailed("The SentencePiece model holds invalid data."));

    // One to three trailing bytes are ignored.
    velto::testing::TempDir repo;
    writeConstants(repo.path());
    // 130 bytes hold 32 whole floats and 2 bytes over. Four bytes over would count as a 33rd float
    // and be refused, as above.
    fs::resize_file(repo.path() / "constants_bin/bos_emb.bin", 130);
    EXPECT_EQ(PocketTtsConstantsLoader::load(repo.path()).bosEmbedding.size(), 32u);
}

TEST(PocketTtsConstants, OversizedFilesAreRefusedUnread) {
    velto::testing::TempDir repo;
    writeConstants(repo.path());
    const auto folder = repo.path() / "constants_bin";
    // Growing the file leaves a hole, so it takes almost no disk space, yet reports 3 GB, which is
    // 805306368 floats.
    fs::resize_file(folder / "text_embed_table.bin", hugeFileBytes);
    fs::resize_file(folder / "alba_audio_prompt.bin", hugeFileBytes);
    // Fails with `expected` having read less than `allowance` bytes more than it must.
    const auto expectError = [](const std::function<void()>& load, const LoadError& expected,
                                std::int64_t allowance = 0) {
        const auto before = bytesReadSoFar();
        try {
            load();
            ADD_FAILURE() << "loaded";
        } catch (const LoadError& e) {
            EXPECT_EQ(e, expected) << e.description();
        }
        // The extra 1 MiB covers small reads such as the 128-byte begin-of-sequence embedding, and
        // is still far below the 3 GB that reading the file would add.
        EXPECT_LT(bytesReadSoFar() - before, allowance + (1 << 20));
    };
    expectError([&] { PocketTtsConstantsLoader::load(repo.path()); },
                LoadError::invalidSize("text_embed_table", 4097024, 805306368));
    expectError([&] { PocketTtsConstantsLoader::loadVoice("alba", repo.path()); },
                LoadError::invalidSize("alba_audio_prompt", 128000, 805306368));

    // The tokenizer is read whole: over its bound it is refused by its size, and a FIFO, which
    // would hold the open until a writer came, is refused without being opened.
    // The embeddings before it are read in full.
    velto::testing::TempDir second;
    // A second folder is needed because the first one's oversized table stops the load before it
    // reaches the tokenizer.
    writeConstants(second.path());
    const auto tokenizer = second.path() / "constants_bin" / "tokenizer.model";
    // The two embedding files come to about 16 MB, well over the 1 MiB margin, so their size has
    // to be allowed for explicitly.
    const auto embeddingBytes =
        static_cast<std::int64_t>(fs::file_size(second.path() / "constants_bin" / "bos_emb.bin") +
                                  fs::file_size(second.path() / "constants_bin" / "text_embed_table.bin"));
    const auto expectTokenizerError = [&](const LoadError& expected) {
        expectError([&] { PocketTtsConstantsLoader::load(second.path()); }, expected, embeddingBytes);
    };
    fs::resize_file(tokenizer, hugeFileBytes);
    expectTokenizerError(LoadError::tooLarge("tokenizer.model", 16 << 20, 3LL << 30));
    // One byte over the bound, to pin the limit exactly: 16777216 bytes is the most the file may
    // hold.
    fs::resize_file(tokenizer, (16 << 20) + 1);
    expectTokenizerError(LoadError::tooLarge("tokenizer.model", 16 << 20, (16 << 20) + 1));
    // mkfifo fails if the path already exists, so the regular file has to go first.
    fs::remove(tokenizer);
    ASSERT_EQ(::mkfifo(tokenizer.c_str(), 0600), 0);
    expectTokenizerError(LoadError::notAFile("constants_bin/tokenizer.model"));
    EXPECT_EQ(LoadError::tooLarge("tokenizer.model", 16 << 20, 3LL << 30).description(),
              "PocketTTS constants file tokenizer.model is too large: 3221225472 bytes, more "
              "than the 16777216 it may hold");
}

// A constants file or voice prompt that is a FIFO or a folder is refused without being opened
// (a FIFO would hold the open until a writer came), named as the bundle has it.
TEST(PocketTtsConstants, FilesThatAreNotRegularAreNamedAsTheBundleHasThem) {
    const struct {
        const char* file;
        bool fifo;  // else a folder
        bool voice;
    } cases[] = {
        {"bos_emb.bin", true, false},
        {"text_embed_table.bin", false, false},
        {"alba_audio_prompt.bin", true, true},
        {"alba_audio_prompt.bin", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + std::string(c.fifo ? " as a FIFO" : " as a folder"));
        velto::testing::TempDir repo;
        writeConstants(repo.path());
        const auto path = repo.path() / "constants_bin" / c.file;
        fs::remove(path);
        if (c.fifo)
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else
            fs::create_directory(path);
        // This error carries the path relative to the repository, folder and extension included,
        // whereas the size errors name the bare file.
        const auto inBundle = std::string("constants_bin/") + c.file;
        try {
            if (c.voice)
                PocketTtsConstantsLoader::loadVoice("alba", repo.path());
            else
                PocketTtsConstantsLoader::load(repo.path());
            ADD_FAILURE() << "loaded";
        } catch (const LoadError& e) {
            EXPECT_EQ(e, LoadError::notAFile(inBundle));
            EXPECT_EQ(e.description(), "The PocketTTS model's file " + inBundle +
                                           " is not a regular file. Remove the model and "
                                           "download it again.");
        }
    }
}

// The prefix reader behind the constants, the voice prompts and the Mimi states opens a regular
// file only: what stands there after the look (a FIFO, a folder, a link to /dev/zero) is refused,
// never waited on nor read. (A FIFO is opened without waiting, which finds what it is.)
TEST(PocketTtsConstants, APrefixIsReadOnlyFromARegularFile) {
    using velto::testing::StandIn;
    using velto::testing::StandIns;
    // readPrefix is called directly, with no loader in front of it, so the refusal has to come
    // from its own check of what it opened.
    velto::testing::TempDir dir;
    const auto file = dir.path() / "bos_emb.bin";
    float values[2] = {};
    StandIns standIns;
    for (const auto standIn : {StandIn::fifo, StandIn::folder, StandIn::linkToZero}) {
        SCOPED_TRACE(StandIns::describe(standIn));
        standIns.place(standIn, file, 0);
        try {
            PocketTtsConstantsLoader::readPrefix(file, values, sizeof values);
            ADD_FAILURE() << "read";
        } catch (const fs::filesystem_error& e) {
            // The messages are compared because error codes are equal only if their categories
            // match too, and a file system error may carry the system category instead of the
            // generic one.
            EXPECT_EQ(e.code().message(),
                      std::make_error_code(std::errc::invalid_argument).message());
        }
    }
    // Clears what the loop placed last; writing through a link would reach its target instead of
    // creating a regular file.
    fs::remove(file);
    // Seven bytes are one short of the eight asked for. A short file is an error, not a partly
    // filled buffer; a longer one, as below, is fine.
    writeBytes(file, "1234567");
    EXPECT_THROW(PocketTtsConstantsLoader::readPrefix(file, values, sizeof values),
                 fs::filesystem_error);
    // The explicit length of 9 keeps the zero bytes, at the first of which a plain C string would
    // end. The floats are little-endian: 00 00 80 3f is 1.0.
    writeBytes(file, std::string("\0\0\x80\x3f\0\0\0\x40-", 9));  // 1.0f, 2.0f and one more
    PocketTtsConstantsLoader::readPrefix(file, values, sizeof values);
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_EQ(values[1], 2.0f);
}

TEST(PocketTtsConstants, VoiceNamesAreCleanedToLettersMarksAndNumbers) {
    velto::testing::TempDir repo;
    writeConstants(repo.path(), {"alba", "x"});
    // The hyphen is dropped, so "al-ba" and "alba" read the same file. Its 128000 floats make 125
    // frames of 1024.
    const auto alba = PocketTtsConstantsLoader::loadVoice("al-ba", repo.path());
    EXPECT_EQ(alba.promptLength, 125);
    EXPECT_EQ(alba.audioPrompt.size(), 128000u);
    EXPECT_EQ(alba, PocketTtsConstantsLoader::loadVoice("alba", repo.path()));
    // A path cannot leave "constants_bin": "../x" reads "x_audio_prompt.bin" inside it.
    writeBytes(repo.path() / "x_audio_prompt.bin", "outside");
    // The decoy sits where an uncleaned "../x" would lead. It holds only 7 bytes, so reading it
    // could not give 125 frames.
    EXPECT_EQ(PocketTtsConstantsLoader::loadVoice("../x", repo.path()).promptLength, 125);

    const auto expectError = [&](const std::string& voice, const LoadError& expected) {
        try {
            PocketTtsConstantsLoader::loadVoice(voice, repo.path());
            ADD_FAILURE() << "loaded " << voice;
        } catch (const LoadError& e) {
            EXPECT_EQ(e, expected) << e.description();
        }
    };
    // A name with nothing left after cleaning is reported as the caller wrote it; otherwise the
    // error names the cleaned file, so "nobody!" gives "nobody_audio_prompt".
    expectError("--", LoadError::fileNotFound("invalid voice name: --"));
    expectError("nobody!", LoadError::fileNotFound("nobody_audio_prompt"));
    // 512004 bytes are one float more than the 128000 of a prompt, so a voice file must match its
    // size exactly, apart from an incomplete last float.
    fs::resize_file(repo.path() / "constants_bin/alba_audio_prompt.bin", 512004);
    expectError("alba", LoadError::invalidSize("alba_audio_prompt", 128000, 128001));
}

// These pin the wording that description() puts around the argument. The synthesis tests compare
// the bare `text` instead, so a change of wording here does not affect them.
TEST(PocketTtsErrors, DescriptionsNameTheirCase) {
    EXPECT_EQ(PocketTTSError::downloadFailed("Failed to list Mimi encoder files").description(),
              "Download failed: Failed to list Mimi encoder files");
    EXPECT_EQ(PocketTTSError::corruptedModel("cond_step.mlmodelc").description(),
              "Model cond_step.mlmodelc is corrupted");
    EXPECT_EQ(PocketTTSError::modelNotFound("x").description(), "Model x not found");
    EXPECT_EQ(PocketTTSError::processingFailed("y").description(), "Processing failed: y");
}

}  // namespace
}  // namespace sonaro
