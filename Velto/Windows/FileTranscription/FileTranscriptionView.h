#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "Velto/Features/FileTranscription/FileTranscriptionFeature.h"
#include "Velto/Windows/FileTranscription/FileTranscriptionViewModel.h"
#include "VeltoCore/DesignSystem/DesignColor.h"
#include "runtime/Subscription.h"

class QFileDialog;
class QMimeData;

namespace velto {

// The file transcription window's content: renders the feature's state and sends its actions.
// The whole window takes drops; the open dialog offers every file, since files are accepted by
// their content.
class FileTranscriptionView : public QWidget {
public:
    using Send = std::function<void(FileTranscriptionFeature::Action)>;

    explicit FileTranscriptionView(Send send, QWidget* parent = nullptr);
    ~FileTranscriptionView() override;

    void render(const FileTranscriptionFeature::State& state);
    // Holds the store observation that renders into this view for as long as the view lives.
    void keep(rt::Subscription subscription) { subscription_ = std::move(subscription); }
    const FileTranscriptionViewModel& model() const { return model_; }
    // A drop's items: the first local file is selected, anything else refused. True when taken.
    bool takeDrop(const QMimeData& data);
    // The open dialog while it is shown (null otherwise).
    QFileDialog* fileDialog() const;

    static constexpr int minimumWidth = 600;
    static constexpr int minimumHeight = 500;

protected:
    void paintEvent(QPaintEvent*) override;
    void dragEnterEvent(QDragEnterEvent*) override;
    void dragLeaveEvent(QDragLeaveEvent*) override;
    void dropEvent(QDropEvent*) override;

private:
    struct Parts;
    void apply(const FileTranscriptionViewModel& m);
    void openDialog();
    // The backdrop and the texts in the appearance drawn now.
    void followAppearance();
    QWidget* buildSelectedFile();
    QWidget* buildResult();
    QWidget* buildErrorBanner();

    Send send_;
    FileTranscriptionViewModel model_;
    bool showFilePicker_ = false;
    std::optional<core::Appearance> drawnIn_;
    std::unique_ptr<Parts> parts_;
    rt::Subscription subscription_;
};

}  // namespace velto
