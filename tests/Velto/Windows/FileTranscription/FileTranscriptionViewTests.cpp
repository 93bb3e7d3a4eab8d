#include <gtest/gtest.h>

#include <QAccessible>
#include <QKeyEvent>

#include <QDropEvent>
#include <QFileDialog>
#include <QDir>
#include <QMimeData>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <optional>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QFontMetricsF>
#include <QPaintEngine>
#include <QPainter>
#include <climits>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/Windows/FileTranscription/FileTranscriptionView.h"
#include "platform/audio/AudioFileInfo.h"
#include "platform/audio/AudioFileWriter.h"
#include "runtime/MainExecutor.h"
#include "runtime/Store.h"
#include "tests/Velto/DesignSystem/QtTestApp.h"
#include "tests/Velto/Features/FileTranscription/FileTranscriptionSpies.h"
#include "tests/support/MarkupTexts.h"
#include "tests/support/TempDir.h"

using namespace velto;
using Feature = FileTranscriptionFeature;
using Model = FileTranscriptionViewModel;
namespace fs = std::filesystem;

namespace {

Feature::State selected() {
    Feature::State s;
    s.selectedFileURL = fs::path("/audio/interview.wav");
    return s;
}

TranscriptionResult result(std::string text) {
    TranscriptionResult r;
    r.text = std::move(text);
    return r;
}

struct View : ::testing::Test {
    std::vector<Feature::Action> sent;
    std::unique_ptr<FileTranscriptionView> view;
    View() {
        test::qtApp();
        view = std::make_unique<FileTranscriptionView>([this](Feature::Action a) { sent.push_back(a); });
        view->resize(700, 600);
    }
    bool drop(QMimeData& data) { return view->takeDrop(data); }
};

// The window over the feature on a running store, as the application composes them. Spy
// clients stand for the server and the history; the files are read by the live client when a
// test asks for it.
struct WindowOverStore : ::testing::Test {
    std::shared_ptr<velto::testing::FileTranscriptionSpies> spies =
        std::make_shared<velto::testing::FileTranscriptionSpies>();
    velto::testing::TempDir dir;
    rt::ManualMainExecutor executor;
    rt::ScopedMainExecutor scoped{executor};
    std::unique_ptr<rt::Store<Feature>> store;
    std::unique_ptr<FileTranscriptionView> view;

    void open(bool liveFiles = false) {
        test::qtApp();
        store = std::make_unique<rt::Store<Feature>>(
            Feature::State{},
            [this, liveFiles](rt::DependencyValues& d) {
                spies->install(d, spies);
                d.set<rt::DateKey>([] { return rt::Date(); });
                if (liveFiles) d.set<AudioFileClient>(AudioFileClient::liveValue());
            },
            &executor);
        view = std::make_unique<FileTranscriptionView>(
            [this](Feature::Action a) { store->send(std::move(a)); });
        view->render(store->state());
        view->keep(store->observe([raw = view.get()](const Feature::State& s) { raw->render(s); }));
        view->resize(700, 600);
        view->show();
    }
    ~WindowOverStore() override {
        view.reset();
        store.reset();
        executor.settle();
    }

    void dropFile(const fs::path& file) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
        ASSERT_TRUE(view->takeDrop(data));
        ASSERT_TRUE(executor.settle(std::chrono::seconds(30)));
    }
    void click(const QString& text) {
        for (auto* b : view->findChildren<QAbstractButton*>())
            if (b->text() == text && b->isVisibleTo(view.get()) && b->isEnabled()) return b->click();
        ADD_FAILURE() << "no button " << text.toStdString() << " to click";
    }
    bool shows(const QString& text) {
        for (auto* l : view->findChildren<QLabel*>())
            if (l->text().contains(text) && l->isVisibleTo(view.get())) return true;
        return false;
    }
    QAbstractButton* button(const QString& text) {
        for (auto* b : view->findChildren<QAbstractButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    // Until the server holds the upload at `gate`. The model's resolution reaches the window
    // before the upload starts: the main queue is drained while the upload is awaited.
    bool awaitUpload(velto::testing::Gate& gate) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            executor.drain();
            std::unique_lock lock(gate.mutex);
            if (gate.cv.wait_for(lock, std::chrono::milliseconds(10),
                                 [&] { return gate.arrived > 0; }))
                return true;
        }
        return false;
    }
};

}  // namespace

// Clear while the server still works on the file: when it answers, the window stays as Clear
// left it, and nothing is saved.
TEST_F(WindowOverStore, ClearWhileTranscribingLeavesTheWindowCleared) {
    auto gate = std::make_shared<velto::testing::Gate>();
    spies->transcribeGate = gate;
    open();
    dropFile("/audio/interview.wav");
    ASSERT_TRUE(view->model().fileCard);
    click("Transcribe");
    ASSERT_TRUE(awaitUpload(*gate));
    ASSERT_TRUE(view->model().transcribing);
    click("Clear");
    gate->release();  // the server answers now
    ASSERT_TRUE(executor.settle(std::chrono::seconds(30)));
    QApplication::processEvents();
    EXPECT_TRUE(view->model().showDropZone);
    EXPECT_FALSE(view->model().result);
    EXPECT_FALSE(view->model().transcribing);
    EXPECT_FALSE(shows("hello there"));
    EXPECT_TRUE(spies->saved.empty());
}

// Change to another file while the server still works on the first: when it answers, the new
// file's card stands without the first file's transcript, Copy has nothing of it to copy, and
// nothing of it is stored; the new file is then transcribed and stored as its own.
TEST_F(WindowOverStore, ChangingTheFileWhileTranscribingEndsTheFirstFilesTranscription) {
    auto gate = std::make_shared<velto::testing::Gate>();
    spies->transcribeGate = gate;
    open();
    dropFile("/audio/interview.wav");
    click("Transcribe");
    ASSERT_TRUE(awaitUpload(*gate));
    ASSERT_TRUE(view->model().transcribing);
    click("Change");
    executor.drain();
    auto* dialog = view->fileDialog();
    ASSERT_NE(dialog, nullptr);
    emit dialog->fileSelected("/audio/notes.m4a");
    dialog->reject();
    ASSERT_TRUE(executor.runUntil(
        [&] {
            const auto& m = view->model();
            return m.fileCard && m.fileCard->name == "notes.m4a" && !m.loadingProgress;
        },
        std::chrono::seconds(30)));
    EXPECT_FALSE(view->model().transcribing);
    gate->release();  // the server answers for the first file now
    ASSERT_TRUE(executor.settle(std::chrono::seconds(30)));
    QApplication::processEvents();
    ASSERT_TRUE(view->model().fileCard);
    EXPECT_EQ(view->model().fileCard->name, "notes.m4a");
    EXPECT_FALSE(view->model().transcribing);
    EXPECT_FALSE(view->model().result);
    EXPECT_FALSE(shows("hello there"));
    auto* copy = button("Copy");
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->isVisibleTo(view.get()));
    copy->click();  // even reached, it has nothing of the first file to copy
    ASSERT_TRUE(executor.settle(std::chrono::seconds(30)));
    EXPECT_TRUE(spies->copied.empty());
    EXPECT_TRUE(spies->saved.empty());

    spies->transcribeGate.reset();
    spies->result.text = "the notes themselves";
    click("Transcribe");
    ASSERT_TRUE(executor.settle(std::chrono::seconds(30)));
    QApplication::processEvents();
    EXPECT_TRUE(shows("the notes themselves"));
    click("Copy");
    ASSERT_TRUE(executor.settle(std::chrono::seconds(30)));
    EXPECT_EQ(spies->copied, std::vector<std::string>{"the notes themselves"});
    ASSERT_EQ(spies->saved.size(), 1u);
    EXPECT_EQ(spies->saved[0].text, "the notes themselves");
    EXPECT_EQ(spies->saved[0].audioFilePath, "stored-notes.m4a");
}

// A file cut short keeps the length its header claims; the card shows, and the history stores,
// the length of the audio that is there. The server tells no length for an upload that is not
// WAV, as the reference server does.
TEST_F(WindowOverStore, ATruncatedFileShowsAndStoresTheLengthItHolds) {
    const auto path = dir / "cut.mp3";
    {
        platform::audio::AudioFileSettings settings;
        settings.type = platform::audio::AudioFileType::mp3;
        settings.format = {44'100, 1};
        settings.bitRate = 64'000;
        platform::audio::AudioFileWriter writer(path, settings);
        const std::size_t frames = 20 * 44'100;
        platform::audio::PcmBuffer tone(settings.format, frames);
        for (std::size_t i = 0; i < frames; ++i)
            tone.channel(0)[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 44'100.0));
        tone.setFrameLength(frames);
        writer.write(tone);
        writer.finish();
    }
    fs::resize_file(path, 3'000);
    // What the header claims, and what the decode delivers.
    ASSERT_GT(platform::audio::probeAudioFile(path).duration, 19.0);
    const auto decoded = platform::audio::decodeAudioFile(path);
    const double held = static_cast<double>(decoded.frameLength()) / decoded.format().sampleRate;
    ASSERT_GT(held, 0.1);
    ASSERT_LT(held, 1.0);

    spies->result.duration = 0;
    open(/*liveFiles=*/true);
    dropFile(path);
    ASSERT_TRUE(view->model().fileCard);
    EXPECT_EQ(view->model().fileCard->duration, "0:00");
    EXPECT_TRUE(shows("0:00   MP3"));
    click("Transcribe");
    ASSERT_TRUE(executor.settle(std::chrono::seconds(30)));
    ASSERT_EQ(spies->saved.size(), 1u);
    EXPECT_NEAR(spies->saved[0].duration, held, 1e-6);
}

TEST(FileTranscriptionViewModelTest, EachStateShowsItsSections) {
    Feature::State none;
    auto m = fileTranscriptionViewModel(none);
    EXPECT_TRUE(m.showDropZone);
    EXPECT_FALSE(m.showClear || m.transcribeEnabled || m.fileCard || m.result || m.error);

    auto loading = selected();
    loading.isLoadingMetadata = true;
    loading.metadataProgress = 0.42;
    m = fileTranscriptionViewModel(loading);
    EXPECT_FALSE(m.showDropZone);
    EXPECT_TRUE(m.showClear && m.transcribeEnabled);
    EXPECT_FALSE(m.fileCard);  // "Selected File" stands alone
    EXPECT_EQ(m.loadingProgress, 0.42);

    auto loaded = selected();
    loaded.fileMetadata = AudioFileMetadata{"/audio/old.wav", 65.4, "WAV", 48'000, 2, 1'536'000, 768};
    loaded.waveformData = std::vector<double>(100, 0.5);
    m = fileTranscriptionViewModel(loaded);
    // The name is the selected file's, whatever the figures came from.
    EXPECT_EQ(m.fileCard, (Model::FileCard{"interview.wav", "1:05", "WAV", "1.5 MB"}));
    EXPECT_EQ(m.waveform.size(), 100u);
    EXPECT_FALSE(m.loadingProgress);

    auto running = loaded;
    running.isTranscribing = true;
    m = fileTranscriptionViewModel(running);
    EXPECT_TRUE(m.transcribing);
    EXPECT_FALSE(m.transcribeEnabled);

    // A result and an error can stand together, with or without a file.
    Feature::State done;
    done.transcriptionResult = result("  two\n words \n\n");
    done.errorMessage = "Failed to save to history: disk full";
    m = fileTranscriptionViewModel(done);
    EXPECT_TRUE(m.showDropZone);
    ASSERT_TRUE(m.result);
    EXPECT_EQ(m.result->words, "2 words");
    EXPECT_EQ(m.result->characters, "15 characters");
    EXPECT_EQ(m.error, "Failed to save to history: disk full");
}

TEST(FileTranscriptionViewModelTest, TheChosenCardIsTheProviderOfTheModelThatWillBeUsed) {
    auto s = selected();
    auto chosen = [&] {
        auto m = fileTranscriptionViewModel(s);
        return std::pair{m.options[0].chosen, m.options[1].chosen};
    };
    EXPECT_EQ(chosen(), std::pair(false, false));  // not resolved yet
    s.model = ResolvedModel{.id = "cloud/nova", .provider = core::ModelProvider::cloud};
    EXPECT_EQ(chosen(), std::pair(false, true));  // an upload is never labelled local
    s.model = ResolvedModel{.id = "local/parakeet-tdt-0.6b-v2", .provider = core::ModelProvider::parakeet};
    EXPECT_EQ(chosen(), std::pair(true, false));
}

TEST(FileTranscriptionViewModelTest, FiguresTable) {
    EXPECT_EQ(perceivedCharacterCount("e\u0301te\u0301"), 3u);  // combining accents
    EXPECT_EQ(perceivedCharacterCount("a\nb c"), 5u);
    EXPECT_EQ(formattedFileSize(999), "999 bytes");
    EXPECT_EQ(formattedFileSize(96'044), "96.0 kB");
}

TEST_F(View, RendersEachStateInItsWidgets) {
    auto s = selected();
    s.transcriptionResult = result("hello");
    s.errorMessage = "Unsupported audio format";
    view->render(s);
    EXPECT_EQ(view->model(), fileTranscriptionViewModel(s));
    auto grab = view->grab();  // paints every visible section without Qt warnings
    EXPECT_FALSE(grab.isNull());
    view->render(Feature::State{});
    EXPECT_TRUE(view->model().showDropZone);
    EXPECT_TRUE(sent.empty());
}

// The transcript and the server's error are shown as written.
TEST_F(View, TheTranscriptAndTheErrorAreShownAsWritten) {
    velto::testing::MarkupTexts markup;
    for (const auto& text : markup.all()) {
        auto s = selected();
        s.transcriptionResult = result(text);
        s.errorMessage = "The server says " + text;
        view->render(s);
        for (const auto& shown : {text, *s.errorMessage}) {
            QLabel* label = nullptr;
            for (auto* l : view->findChildren<QLabel*>())
                if (l->text().toStdString() == shown) label = l;
            ASSERT_TRUE(label) << shown;
            ASSERT_NO_FATAL_FAILURE(velto::testing::expectShownAsWritten(*label, shown, markup));
        }
    }
}

// Whatever the chosen file is called, its name takes one line of the card as written, and the
// card's Change button and the Transcribe button stay in the window.
TEST_F(View, AnyFileNameTakesOneLineAndLeavesTheButtonsInTheWindow) {
    struct Case {
        std::string name;
        QString shown;
    };
    const std::string longName = std::string(251, 'n') + ".wav";
    for (const auto& c : {Case{longName, QString::fromStdString(longName)},
                          Case{"line1\nline2.wav", QString::fromUtf8("line1\uFFFDline2.wav")},
                          Case{"tab\there\r.mp3", QString::fromUtf8("tab\uFFFDhere\uFFFD.mp3")},
                          Case{"<b>x<i>y &amp;.wav", QStringLiteral("<b>x<i>y &amp;.wav")}}) {
        SCOPED_TRACE(c.name);
        auto s = selected();
        s.selectedFileURL = fs::path("/audio") / c.name;
        s.fileMetadata = AudioFileMetadata{*s.selectedFileURL, 65, "WAV", 48'000, 1, 1'500'000, 768};
        view->render(s);
        view->show();
        QApplication::processEvents();
        auto* name = view->findChild<QLabel*>("fileName");
        ASSERT_TRUE(name);
        EXPECT_EQ(name->textFormat(), Qt::PlainText);
        EXPECT_EQ(velto::testing::shownText(*name), c.shown);
        EXPECT_LE(name->height(), 2 * QFontMetrics(name->font()).height() - 1);
        for (const QString& text : {QStringLiteral("Change"), QStringLiteral("Transcribe")}) {
            auto* b = [&]() -> QAbstractButton* {
                for (auto* b : view->findChildren<QAbstractButton*>())
                    if (b->text() == text) return b;
                return nullptr;
            }();
            ASSERT_TRUE(b) << text.toStdString();
            const QRect inView(b->mapTo(view.get(), QPoint()), b->size());
            EXPECT_TRUE(view->rect().contains(inView)) << text.toStdString();
            EXPECT_FALSE(b->visibleRegion().isEmpty()) << text.toStdString();
        }
        (void)view->grab();
    }
}

// The transcript's label keeps its size answers (a long one is laid out again for each): they
// are those of a label laid out afresh, after a new transcript and after a new font too.
TEST_F(View, TheTranscriptIsMeasuredAgainOnceItOrItsFontChanges) {
    const auto transcriptLabel = [&](const std::string& text) -> QLabel* {
        for (auto* l : view->findChildren<QLabel*>())
            if (l->text().toStdString() == text) return l;
        return nullptr;
    };
    const auto fresh = [](const QLabel& shown) {
        QLabel l;
        l.setTextFormat(Qt::PlainText);
        l.setWordWrap(true);
        l.setTextInteractionFlags(Qt::TextSelectableByMouse);
        l.setFont(shown.font());
        l.setText(shown.text());
        return std::pair{l.heightForWidth(300), l.sizeHint()};
    };
    std::string longer;
    while (longer.size() < 3000) longer += "several more words of the transcript ";
    auto s = selected();
    s.transcriptionResult = result("a short one");
    view->render(s);
    QLabel* label = transcriptLabel("a short one");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(std::pair(label->heightForWidth(300), label->sizeHint()), fresh(*label));

    s.transcriptionResult = result(longer);
    view->render(s);
    ASSERT_EQ(transcriptLabel(longer), label);
    EXPECT_EQ(std::pair(label->heightForWidth(300), label->sizeHint()), fresh(*label));
    view->render(s);  // the same transcript again
    EXPECT_EQ(std::pair(label->heightForWidth(300), label->sizeHint()), fresh(*label));

    QFont larger = label->font();
    larger.setPointSizeF(larger.pointSizeF() * 2);
    label->setFont(larger);
    EXPECT_EQ(std::pair(label->heightForWidth(300), label->sizeHint()), fresh(*label));
}

// A paint device that counts the text items drawn on it and draws nothing.
class TextItemCounter final : public QPaintDevice {
public:
    explicit TextItemCounter(QSize size) : size_(size) {}
    int items() const { return engine_.items; }
    QPaintEngine* paintEngine() const override { return &engine_; }

protected:
    int metric(PaintDeviceMetric m) const override {
        switch (m) {
            case PdmWidth: return size_.width();
            case PdmHeight: return size_.height();
            case PdmDepth: return 32;
            case PdmDevicePixelRatio: return 1;
            case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
            case PdmNumColors: return INT_MAX;
            case PdmWidthMM: return size_.width() * 254 / 960;
            case PdmHeightMM: return size_.height() * 254 / 960;
            default: return 96;  // the dots per inch
        }
    }

private:
    struct Engine final : QPaintEngine {
        int items = 0;
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawTextItem(const QPointF&, const QTextItem&) override { ++items; }
        Type type() const override { return User; }
    };
    QSize size_;
    mutable Engine engine_;
};

QLabel* labelShowing(const FileTranscriptionView& view, const std::string& text) {
    for (auto* l : view.findChildren<QLabel*>())
        if (l->text().toStdString() == text) return l;
    return nullptr;
}

// The part `area` of `widget` as painted, without its background.
QImage painted(QWidget& widget, const QRect& area) {
    QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(area), QWidget::DrawChildren);
    return image;
}

// A long transcript is painted again, as when it is scrolled, by its lines in sight only: a
// label draws all of its lines at every paint.
TEST_F(View, ARepaintOfTheTranscriptDrawsTheLinesInSightOnly) {
    std::string longer;
    while (longer.size() < 20000) longer += "several more words of the transcript ";
    auto s = selected();
    s.transcriptionResult = result(longer);
    view->render(s);
    view->grab();  // lays the window out and paints it
    QLabel* label = labelShowing(*view, longer);
    ASSERT_NE(label, nullptr);
    const double lineSpacing = QFontMetricsF(label->font()).lineSpacing();
    ASSERT_GT(label->height(), 100 * lineSpacing);
    const QRect band(0, label->height() / 2, label->width(), static_cast<int>(10 * lineSpacing));
    TextItemCounter counter(label->size());
    label->render(&counter, QPoint(), QRegion(band), QWidget::DrawChildren);
    EXPECT_GE(counter.items(), 10);
    EXPECT_LE(counter.items(), 12);
}

// What a repaint of the transcript draws, the whole label or a band of it, with a selection in
// it, after a new transcript, font or width, is what a label laid out afresh draws.
TEST_F(View, ARepaintOfTheTranscriptDrawsWhatAFreshLabelDraws) {
    std::string longer;
    while (longer.size() < 3000) longer += "several more words of the transcript ";
    auto s = selected();
    s.transcriptionResult = result(longer);
    view->render(s);
    view->grab();
    QLabel* label = labelShowing(*view, longer);
    ASSERT_NE(label, nullptr);
    const auto expectDrawnAsFresh = [&](const char* step) {
        SCOPED_TRACE(step);
        QLabel fresh(label->parentWidget());  // hidden beside it, in the palette it inherits
        fresh.setTextFormat(Qt::PlainText);
        fresh.setWordWrap(true);
        fresh.setTextInteractionFlags(Qt::TextSelectableByMouse);
        fresh.setFont(label->font());
        fresh.setText(label->text());
        fresh.resize(label->size());
        if (label->hasSelectedText())
            fresh.setSelection(label->selectionStart(), static_cast<int>(label->selectedText().size()));
        const QRect band(0, label->height() / 3, label->width(), label->height() / 4);
        painted(*label, label->rect());  // the first paint since the change
        for (const QRect& area : {label->rect(), band, label->rect()})
            EXPECT_EQ(painted(*label, area), painted(fresh, area));
    };
    expectDrawnAsFresh("laid out");
    label->setSelection(40, 900);
    expectDrawnAsFresh("a selection");
    label->setSelection(0, 0);
    s.transcriptionResult = result(longer + " and the last words");
    view->render(s);
    view->grab();
    expectDrawnAsFresh("a new transcript");
    QFont larger = label->font();
    larger.setPointSizeF(larger.pointSizeF() * 1.5);
    label->setFont(larger);
    view->grab();
    expectDrawnAsFresh("a larger font");
    const int width = label->width();
    view->resize(900, 600);
    view->grab();
    ASSERT_NE(label->width(), width);
    expectDrawnAsFresh("a wider window");
}

// The logo stands 8 apart from the titles beside it, in the header's semibold title.
TEST_F(View, TheHeaderKeepsItsLogoApartFromTheTitle) {
    view->render(Feature::State{});
    view->grab();  // lays the window out
    QLabel* title = nullptr;
    for (auto* l : view->findChildren<QLabel*>())
        if (l->text() == "File Transcription") title = l;
    ASSERT_TRUE(title);
    const QRect titleBox(title->mapTo(view.get(), QPoint()), title->size());
    std::optional<QRect> logo;
    for (auto* icon : view->findChildren<NucleoIconView*>()) {
        const QRect box(icon->mapTo(view.get(), QPoint()), icon->size());
        if (icon->isVisibleTo(view.get()) && box.right() < titleBox.left() && box.bottom() > titleBox.top())
            logo = box;
    }
    ASSERT_TRUE(logo);
    EXPECT_EQ(titleBox.left() - (logo->right() + 1), 8);
    EXPECT_EQ(title->font().weight(), QFont::DemiBold);
}

// The backdrop and the texts follow the appearance, also one changed while the window is open:
// in the dark appearance neither a light backdrop nor dark text stays behind.
TEST_F(View, TheBackdropAndTextsAreDrawnInTheCurrentAppearance) {
    auto s = selected();
    s.transcriptionResult = result("hello");
    view->render(s);
    QLabel* text = nullptr;
    QLabel* figures = nullptr;
    for (auto* l : view->findChildren<QLabel*>()) {
        if (l->text() == "hello") text = l;
        if (l->text().endsWith("characters")) figures = l;
    }
    ASSERT_TRUE(text && figures);
    const auto before = AppearanceResolver::mode();
    struct Case {
        AppearanceResolver::Mode mode;
        core::Appearance appearance;
    };
    for (auto c : {Case{AppearanceResolver::Mode::dark, core::Appearance::dark},
                   Case{AppearanceResolver::Mode::light, core::Appearance::light}}) {
        AppearanceResolver::setMode(c.mode);
        const QImage image = view->grab().toImage();
        SCOPED_TRACE(c.appearance == core::Appearance::dark ? "dark" : "light");
        // A point of the backdrop: the left margin beside the sections.
        EXPECT_EQ(image.pixelColor(4, image.height() / 2).rgb(),
                  toQColor(Theme::System::windowBackground(), c.appearance).rgb());
        EXPECT_EQ(text->palette().color(QPalette::WindowText),
                  toQColor(Theme::System::label(), c.appearance));
        EXPECT_EQ(figures->palette().color(QPalette::WindowText),
                  toQColor(Theme::System::secondaryLabel(), c.appearance));
    }
    AppearanceResolver::setMode(before);
}

TEST_F(View, ADropSendsItsFirstLocalFileOnly) {
    QMimeData two;
    two.setUrls({QUrl::fromLocalFile("/audio/a.ogg"), QUrl::fromLocalFile("/audio/b.wav")});
    EXPECT_TRUE(drop(two));
    QMimeData web;
    web.setUrls({QUrl("https://example.invalid/a.wav")});
    EXPECT_FALSE(drop(web));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], Feature::Action(Feature::binding{Feature::Field::isDraggingOver, false}));
    EXPECT_EQ(sent[1], Feature::Action(Feature::selectFile{"/audio/a.ogg"}));
    EXPECT_EQ(sent[2], Feature::Action(Feature::binding{Feature::Field::isDraggingOver, false}));
}

// A file manager sends each byte of a name that is not UTF-8 percent-encoded; the path sent on
// is the file's own, not a text decode of it that names no file.
TEST_F(View, ADropNamesTheFileByItsBytes) {
    struct Case {
        const char* url;
        std::string path;
    };
    for (const auto& c : {Case{"file:///audio/caf%E9.wav", "/audio/caf\xe9.wav"},
                          Case{"file:///audio/%FF%FE.mp3", "/audio/\xff\xfe.mp3"},
                          Case{"file:///audio/caf%C3%A9%20%231%3F.wav", "/audio/caf\xc3\xa9 #1?.wav"},
                          Case{"file:///audio/two%0Alines.wav", "/audio/two\nlines.wav"}}) {
        SCOPED_TRACE(c.url);
        sent.clear();
        QMimeData data;
        data.setUrls({QUrl::fromEncoded(c.url)});
        ASSERT_TRUE(drop(data));
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1], Feature::Action(Feature::selectFile{c.path}));
    }
}

// The drop zone is the empty window's way to the picker: Tab reaches it, Space or Return opens
// the picker, and a screen reader reads it as a button with its two lines.
TEST_F(View, TheDropZoneOpensThePickerFromTheKeyboard) {
    view->render(Feature::State{});
    QAbstractButton* zone = nullptr;
    for (auto* b : view->findChildren<QAbstractButton*>())
        if (b->text() == QStringLiteral("Drop audio file here")) zone = b;
    ASSERT_NE(zone, nullptr) << "the drop zone is no button";
    EXPECT_TRUE(zone->focusPolicy() & Qt::TabFocus);
    auto* accessible = QAccessible::queryAccessibleInterface(zone);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Description), QStringLiteral("or click to browse"));
    for (int key : {Qt::Key_Space, Qt::Key_Return}) {
        SCOPED_TRACE(key);
        sent.clear();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? " " : "\r");
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, key == Qt::Key_Space ? " " : "\r");
        QApplication::sendEvent(zone, &press);
        QApplication::sendEvent(zone, &release);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], Feature::Action(Feature::binding{Feature::Field::showFilePicker, true}));
    }
}

TEST_F(View, ThePickerOpensFromTheStateAndReportsItsClosing) {
    auto s = Feature::State{};
    s.showFilePicker = true;
    view->render(s);
    auto* dialog = view->fileDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_TRUE(dialog->nameFilters().contains("All files (*)"));
    emit dialog->fileSelected("/audio/take.opus");
    dialog->reject();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], Feature::Action(Feature::selectFile{"/audio/take.opus"}));
    EXPECT_EQ(sent[1], Feature::Action(Feature::binding{Feature::Field::showFilePicker, false}));
    EXPECT_EQ(view->fileDialog(), nullptr);
}

// Started from a terminal or a launcher, the working directory is wherever that was: the picker
// opens in the home folder, and after a choice in the folder of the file chosen.
TEST_F(View, ThePickerOpensInTheHomeFolderThenWhereTheLastFileWasChosen) {
    QTemporaryDir elsewhere, chosen;
    ASSERT_TRUE(elsewhere.isValid() && chosen.isValid());
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    ASSERT_NE(QDir(elsewhere.path()).canonicalPath(), QDir(home).canonicalPath());
    auto opened = [&] {
        const QString before = QDir::currentPath();
        EXPECT_TRUE(QDir::setCurrent(elsewhere.path()));
        auto s = Feature::State{};
        view->render(s);  // the picker closed
        s.showFilePicker = true;
        view->render(s);
        QDir::setCurrent(before);
        return view->fileDialog();
    };
    auto* dialog = opened();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->directory().canonicalPath().toStdString(),
              QDir(home).canonicalPath().toStdString());
    emit dialog->fileSelected(chosen.filePath(QStringLiteral("take.wav")));
    dialog->reject();
    dialog = opened();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->directory().canonicalPath().toStdString(),
              QDir(chosen.path()).canonicalPath().toStdString());
    dialog->reject();
}

// An error stands above the window's sections, where it is seen. A refused file has a heading
// of its own and nothing to retry; a failed transcription of the shown file offers to run it
// again.
TEST_F(View, ErrorsAreToldAtTheTopAndOnlyTheShownFileIsRetried) {
    view->show();
    auto* title = view->findChild<QLabel*>("errorTitle");
    auto* retry = view->findChild<QAbstractButton*>("retry");
    ASSERT_TRUE(title && retry);
    const auto top = [&](const QString& text) {
        for (auto* l : view->findChildren<QLabel*>())
            if (l->text() == text && l->isVisibleTo(view.get()))
                return l->mapTo(view.get(), QPoint()).y();
        return -1;
    };

    Feature::State refused;
    refused.errorMessage = "Unsupported audio format";
    refused.selectionRefused = true;
    view->render(refused);
    QApplication::processEvents();
    EXPECT_TRUE(title->isVisibleTo(view.get()));
    EXPECT_EQ(title->text(), QStringLiteral("This File Cannot Be Transcribed"));
    EXPECT_FALSE(retry->isVisibleTo(view.get()));

    auto failed = selected();
    failed.transcriptionResult = result("hello");
    failed.errorMessage = "The server refused the upload";
    view->render(failed);
    QApplication::processEvents();
    EXPECT_EQ(title->text(), QStringLiteral("Transcription Failed"));
    ASSERT_GE(top("hello"), 0);
    EXPECT_LT(top("The server refused the upload"), top("hello"));
    ASSERT_TRUE(retry->isVisibleTo(view.get()));
    retry->click();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], Feature::Action(Feature::clearError{}));
    EXPECT_EQ(sent[1], Feature::Action(Feature::startTranscription{}));
}
