// The header's source combo: a QComboBox that runs a hook just before its drop-down
// opens (the header refreshes the list there when the mounts changed), and shortens its
// shown text at the text's own end in either layout direction. GUI thread.
#pragma once

#include <QComboBox>

#include <functional>

class VolumeCombo : public QComboBox {
    Q_OBJECT

public:
    explicit VolumeCombo(QWidget* parent = nullptr);
    ~VolumeCombo() override;

    void showPopup() override;

    // The current text as it is drawn: where it is wider than the field, cut at its end
    // (the style would clip it, in a right-to-left window at its start, where the path is),
    // and isolated again, so a cut cannot leave an isolate open.
    QString shownText() const;

    std::function<void()> popupHook;

protected:
    void paintEvent(QPaintEvent* event) override;
};
