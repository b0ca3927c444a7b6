// The header's selection row and the total, used and free space of its volume. Sizes
// come from VolumeProbe on watched tasks, all roots at once, and are shown as they come
// back: a volume that does not answer is shown without sizes.
#include "ui/header/HeaderPanel.h"

#include "app/DirectionalText.h"
#include "app/PathText.h"
#include "app/PlainText.h"
#include "app/ValueFormat.h"
#include "core/smb/SmbMount.h"
#include "ui/header/ElidingLabel.h"
#include "ui/header/VolumeCombo.h"

#include <QLabel>

#include <algorithm>
#include <unordered_set>

namespace {

// Many huge roots stop at the largest count instead of wrapping to a small number.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    // The test b > UINT64_MAX - a cannot overflow itself; with a = UINT64_MAX - 5 and b = 10 it
    // holds, so the sum stays at UINT64_MAX.
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// A root counts as sized only when its answer came back with a nonzero total; Pending, NoAnswer or
// a zero total all fail.
bool hasSize(const VolumeUsage& usage) {
    return usage.state == VolumeUsage::State::Answered && usage.total > 0;
}

}  // namespace

void HeaderPanel::clearValueLabels() {
    for (QLabel* label : {m_totalValue, m_usedValue, m_usedPercent, m_freeValue, m_freePercent})
        label->clear();
}

void HeaderPanel::fillValueLabels() {
    // Free is capped at total so used cannot wrap: total 100 and free 30 give used 70, while free
    // 120 against total 100 gives used 0.
    const uint64_t used = m_spaceTotal - std::min(m_spaceFree, m_spaceTotal);
    m_totalValue->setText(formatSize(m_spaceTotal));
    m_usedValue->setText(formatSize(used));
    m_usedPercent->setText(percentText(used, m_spaceTotal));
    m_freeValue->setText(formatSize(m_spaceFree));
    m_freePercent->setText(percentText(m_spaceFree, m_spaceTotal));
}

void HeaderPanel::updateSpaceLabels(const QString& path) {
    // One table read serves the SMB check, the mount lookup for the label and the space tasks, so
    // all three see the same mounts.
    const std::vector<svl::MountEntry> table = volumeSystem().readMounts();
    // Answers still awaited belong to the selection before.
    m_spaceQuestions.clear();
    // Zeroed so that a selection whose sizes never arrive, or an imported file without known
    // sizes, shows no figures left from the previous one.
    m_spaceTotal = 0;
    m_spaceFree = 0;
    m_selectionLabel->setHoldsPath(false);
    m_selectionLabel->setToolTip(QString());

    if (!m_multipleRoots.isEmpty()) {
        m_selectionLabel->setText(tr("<Multiple>"));
        QStringList bracketed, lines;
        for (const QString& root : m_multipleRoots) {
            bracketed.append(QLatin1Char('[') + isolatePath(root) + QLatin1Char(']'));
            lines.append(isolatePath(root));
        }
        m_selectionDetail->setHoldsPath(false);
        m_selectionDetail->setText(QStringLiteral("  ") + bracketed.join(QLatin1Char(' ')));
        m_selectionDetail->setToolTip(plainToolTip(lines.join(QLatin1Char('\n'))));
        askSpace(table, m_multipleRoots);
        return;
    }

    if (!m_importedFile.isEmpty()) {
        m_selectionLabel->setText(m_importedIsMft ? tr("<MFT file>") : tr("<CSV file>"));
        m_selectionDetail->setHoldsPath(true);
        m_selectionDetail->setText(QStringLiteral("  ") + m_importedFile);
        m_selectionDetail->setToolTip(plainToolTip(isolatePath(m_importedFile)));
        // An imported file asks no volume: its sizes come only from the import, and without them
        // the value labels stay empty.
        if (m_importedSizesKnown) {
            m_spaceTotal = m_importedTotal;
            m_spaceFree = m_importedFree;
        }
        if (m_spaceTotal != 0)
            fillValueLabels();
        else
            clearValueLabels();
        return;
    }

    if (isFolderSelection() || currentData().isEmpty()) {
        m_selectionLabel->setText(tr("<Folder>"));
        m_selectionDetail->setHoldsPath(true);
        m_selectionDetail->setText(QStringLiteral("  ") + path);
        m_selectionDetail->setToolTip(QString());
    } else {
        m_selectionLabel->clear();
        m_selectionDetail->clear();
        m_selectionDetail->setHoldsPath(false);
        m_selectionDetail->setToolTip(QString());
        // A path on a gvfs SMB mount is labelled by its share rather than its local path, and gets
        // no volume detail.
        if (const auto share = svl::gvfsSmbMountFor(table, pathBytes(path))) {
            m_selectionLabel->setText(smbItemText(*share));
        } else {
            m_selectionLabel->setHoldsPath(true);
            m_selectionLabel->setText(path);
            m_selectionLabel->setToolTip(plainToolTip(isolatePath(path)));
            VolumeRecord volume;
            volume.rootPath = path;
            if (const svl::MountEntry* mount = svl::mountContaining(table, pathBytes(path))) {
                volume.device = QString::fromLocal8Bit(mount->source.c_str());
                volume.name = volumeSystem().deviceLabel(mount->source);
            }
            const QString label = volumeLabel(volume);
            m_selectionDetail->setText(label.isEmpty() ? QString() : QStringLiteral("  ") + label);
            m_selectionDetail->setToolTip(plainToolTip(label));
        }
    }
    askSpace(table, {path});
}

// Each path becomes a question run off the GUI thread; every answer calls onSpaceAnswered, which
// acts only once all questions in m_spaceQuestions have answered.
void HeaderPanel::askSpace(const std::vector<svl::MountEntry>& table, const QStringList& paths) {
    clearValueLabels();
    const VolumeSystem system = volumeSystem();
    for (const QString& path : paths)
        m_spaceQuestions.push_back(askOffGui<VolumeUsage>(
            this, [system, table, path = pathBytes(path)] { return watchedPathUsage(system, table, path); },
            [this] { onSpaceAnswered(); }));
    // One shared deadline, not kAnswerGrace per question, bounds the wait however many roots are
    // asked; answers in by then are used by the direct call below, and later ones arrive through
    // the callbacks.
    const auto until = std::chrono::steady_clock::now() + kAnswerGrace;
    for (const auto& question : m_spaceQuestions)
        question->waitUntil(until);
    onSpaceAnswered();
}

// Callbacks from questions of an earlier selection also land here, but they read the current list,
// so only the current roots are summed.
void HeaderPanel::onSpaceAnswered() {
    for (const auto& question : m_spaceQuestions)
        if (!question->answered())
            return;
    // An empty list means the sums were already taken or nothing was asked; returning keeps later
    // callbacks from emitting spaceAnswered again.
    if (m_spaceQuestions.empty())
        return;
    // Sizes of all roots together, each volume once (by its file system, so a bind mount or
    // another subvolume of a Btrfs volume is no second volume), or none when one has none.
    uint64_t total = 0;
    uint64_t free = 0;
    bool all = true;
    std::unordered_set<svl::MountKey> counted;
    for (const auto& question : m_spaceQuestions) {
        const VolumeUsage usage = question->answer().value_or(VolumeUsage());
        // `all` is updated before the duplicate check, so a repeated volume without a size still
        // leaves the labels empty.
        all = all && hasSize(usage);
        // Answers whose volume is kUnknownMount are never merged: two such roots are both added.
        if (usage.volume != svl::kUnknownMount && !counted.insert(usage.volume).second)
            continue;
        total = saturatingAdd(total, usage.total);
        free = saturatingAdd(free, usage.available);
    }
    m_spaceQuestions.clear();
    // When any root lacks a size the value labels stay cleared from askSpace, yet spaceAnswered is
    // still emitted.
    if (all) {
        m_spaceTotal = total;
        m_spaceFree = free;
        fillValueLabels();
    }
    emit spaceAnswered();
}
