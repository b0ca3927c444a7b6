/*
 * Draws a scan tree as a treemap and turns pointer positions back into node ids. A build copies
 * everything it reads into a BuildInput on the GUI thread; runBuild lays out and shades the
 * picture, on a worker thread when background builds are on and inline otherwise; installBuild
 * then takes over the layout, the pixel and id buffers and the shown image. Painting draws that
 * image, scaled if the widget has since been resized, then the names from the layout, then the
 * hover and selection outlines. A build whose inputs changed while it ran is thrown away and run
 * again. Zooming swaps the root and can animate between a snapshot of the old picture and the new
 * one. exportPainter builds a picture for saving without touching the widget's state.
 */
#include "ui/treemap/TreemapWidget.h"

#include "app/AppSettings.h"
#include "app/DirectionalText.h"
#include "app/ValueFormat.h"
#include "core/tree/ScanTree.h"
#include "ui/treemap/TreemapColorSettings.h"
#include "ui/treemap/TreemapImageRender.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTextOption>
#include <QThread>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include <unistd.h>

namespace {

// A resize is rebuilt 150 ms after the last resize event. While a mouse button is held, the check
// is repeated every 50 ms, up to 99 times, so a long drag waits about 150 + 99 × 50 ≈ 5.1 s before
// rebuilding anyway.
constexpr int kResizeDebounceMs = 150;
constexpr int kResizeRetryMs = 50;
constexpr int kResizeMaxRetries = 99;
// The hover info label appears only after the pointer has rested this long on one node.
constexpr int kInfoDelayMs = 120;
// Upper bound on the zoom animation time read from the settings.
constexpr int kMaxZoomMs = 5000;
// Height of a folder's label band in layout units. Text lines taller than this are centred on the
// band.
constexpr double kBandHeight = 12.0;

// Reads a value from the application's settings store, or returns `fallback` when the key is
// absent.
QVariant stored(const char* key, const QVariant& fallback) {
    return AppSettings::instance()->settings()->value(QLatin1String(key), fallback);
}

bool storedBool(const char* key, bool fallback) { return stored(key, fallback).toBool(); }

QColor backgroundColor() {
    const svl::TreemapColor c = svl::treemapBackgroundColor();
    return QColor(int(c.r + 0.5f), int(c.g + 0.5f), int(c.b + 0.5f));
}

QRectF toQRect(const svl::TreemapRect& r) { return QRectF(r.x, r.y, r.w, r.h); }

// An empty rect, such as the one rectOf returns for a bad id, counts as nothing to draw or
// animate.
bool usable(const QRectF& r) { return r.width() > 0 && r.height() > 0; }

// Pixel buffers larger than the machine's memory are refused before they are made: with
// overcommit the allocation itself may succeed and the process be killed while filling it.
bool pixelsCouldFit(int deviceWidth, int deviceHeight) {
    // If sysconf cannot report the physical memory, the buffer is assumed to fit.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return true;
    // Each pixel takes 4 RGBA bytes plus one uint32_t id, so 8 bytes: a 10000×10000 picture needs
    // 800 MB and is compared against physical RAM.
    const double bytes = double(deviceWidth) * double(deviceHeight) * (4 + sizeof(uint32_t));
    return bytes <= double(pages) * double(pageSize);
}

int zoomDurationMs() {
    // Defaults to 333 ms and is clamped to 0–5000 ms, so a bad setting cannot stall zooming.
    return std::clamp(stored("treemapZoomMs", 333).toInt(), 0, kMaxZoomMs);
}

}  // namespace

TreemapWidget::TreemapWidget(QWidget* parent) : QWidget(parent) {
    // The palette is loaded once here and reloaded only in settingChanged.
    m_palette = loadTreemapPalette();
    setMouseTracking(true);
    setMinimumHeight(60);

    m_info = new QLabel(this);
    m_info->setTextFormat(Qt::PlainText);
    m_info->setFrameShape(QFrame::Box);
    m_info->setMargin(4);
    m_info->setAutoFillBackground(true);
    // The label never takes mouse events, so moves over it still reach the widget and keep hover
    // tracking going.
    m_info->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_info->hide();

    // Single shot: each move over a node restarts it, so showInfo runs only once the pointer has
    // been still for kInfoDelayMs.
    m_infoTimer = new QTimer(this);
    m_infoTimer->setSingleShot(true);
    m_infoTimer->setInterval(kInfoDelayMs);
    connect(m_infoTimer, &QTimer::timeout, this, &TreemapWidget::showInfo);

    // Its interval is given on each start: the debounce delay first, then the shorter retry delay.
    m_resizeTimer = new QTimer(this);
    m_resizeTimer->setSingleShot(true);
    connect(m_resizeTimer, &QTimer::timeout, this, &TreemapWidget::resizeTimerFired);

    connect(AppSettings::instance(), &AppSettings::changed, this, &TreemapWidget::settingChanged);
}

// The worker captures `this` and posts back to it, so a running build must be joined before the
// widget goes away.
TreemapWidget::~TreemapWidget() {
    if (m_buildThread)
        joinBuildThread();
}

QSize TreemapWidget::sizeHint() const { return QSize(900, 360); }

// Everything one build reads, copied on the GUI thread so that a worker can run it.
struct TreemapWidget::BuildInput {
    // A shared owner, so the tree stays alive for a worker even if the widget switches trees
    // meanwhile.
    std::shared_ptr<svl::ScanTree> tree;
    uint32_t zoomRoot = 0;
    int width = 0;
    int height = 0;
    double ratio = 1.0;
    bool useAllocated = true;
    bool showNames = true;
    bool showFreeSpace = false;
    bool gray = false;
    bool gradient = true;
    svl::TreemapOptions options;  // colorMap is pointed at the map in use when it runs
    svl::TreemapPalette palette;
    // countStats asks for the extension statistics. recolour also picks the colour map from them,
    // and is honoured only together with countStats.
    bool countStats = false;
    bool recolour = false;
    bool colorBySize = true;
    QStringList extensionLists;
    svl::ExtensionColorMap colorMap;  // the colours when the build does not choose them
    // Without ids, idAt could not map points to nodes; this only suits a picture that is saved.
    bool hitIds = true;               // false for a picture that is only saved
};

// `built` is true only when both layout and render succeeded. `statsCounted` lets installBuild
// take the statistics even when no picture came out, for example at zero size.
struct TreemapWidget::BuildOutput {
    svl::TreemapLayout layout;
    svl::TreemapPixels pixels;
    bool built = false;
    bool statsCounted = false;
    std::vector<svl::ExtensionStat> stats;
    svl::ExtensionColorMap colorMap;  // chosen by the statistics when the input asked to recolour
};

// The build itself: statistics when asked, then layout and picture. Runs on any thread.
void TreemapWidget::runBuild(const BuildInput& in, BuildOutput& out) {
    const bool hasTree = in.tree && in.tree->nodeCount > 0;
    // Statistics are counted before the size check, so a hidden or zero-sized widget still gets
    // them and its colours.
    if (in.countStats) {
        out.statsCounted = true;
        if (hasTree) {
            try {
                out.stats = svl::computeExtensionStats(*in.tree);
            } catch (const std::bad_alloc&) {
                // Without statistics every file takes the "other files" colour.
                out.stats.clear();
            }
            // Colouring by size indexes the statistics just counted; otherwise the map is built
            // from the configured extension lists. A failed count leaves the statistics empty but
            // still produces a map.
            if (in.recolour)
                out.colorMap = in.colorBySize ? svl::indexExtensionStats(out.stats)
                                              : buildExtensionColorMap(in.extensionLists);
        }
    }
    // With no tree or no area, the pixel buffers are dropped and `built` stays false, so
    // installBuild shows no image.
    if (!hasTree || in.width <= 0 || in.height <= 0) {
        out.pixels = svl::TreemapPixels();
        return;
    }
    // Physical pixels, rounded up: 901 logical pixels at ratio 1.25 are 1126.25, which gives 1127.
    const int deviceWidth = int(std::ceil(in.width * in.ratio));
    const int deviceHeight = int(std::ceil(in.height * in.ratio));
    // rebuildNow hands in the previous buffers for reuse. They are released only when their id
    // capacity is over twice what this size needs: a capacity of 2,000,000 for 900,000 pixels is
    // freed.
    if (out.pixels.ids.capacity() / 2 > size_t(deviceWidth) * size_t(deviceHeight))
        out.pixels = svl::TreemapPixels();  // much smaller now: give the memory back
    svl::TreemapOptions options = in.options;
    // A recolouring build uses the map it has just chosen; any other build uses the copy in the
    // input. A gray picture gets no map at all.
    const svl::ExtensionColorMap& colours = in.countStats && in.recolour ? out.colorMap : in.colorMap;
    options.colorMap = in.gray ? nullptr : &colours;
    try {
        // An oversized picture is routed through the same bad_alloc recovery as a failed
        // allocation.
        if (!pixelsCouldFit(deviceWidth, deviceHeight))
            throw std::bad_alloc();
        // The layout is in logical units; render scales it to the device size by `ratio`.
        out.layout = svl::layoutTreemap(*in.tree, in.zoomRoot, {0, 0, double(in.width), double(in.height)}, options);
        out.layout.render(in.palette, deviceWidth, deviceHeight, out.pixels, in.gradient, in.ratio, in.hitIds);
        out.built = true;
    } catch (const std::bad_alloc&) {
        // Too large a picture or tree: show nothing rather than end the program.
        out.layout = svl::TreemapLayout();
        out.pixels = svl::TreemapPixels();
    } catch (const std::length_error&) {
        out.layout = svl::TreemapLayout();
        out.pixels = svl::TreemapPixels();
    }
}

// Settings, font and layout direction are read now, on the calling thread. The returned closure
// captures only its own copies and no widget state, and it checks `cancel` between stages,
// returning a null image once it is set.
std::function<QImage(const std::atomic<bool>&)> TreemapWidget::exportPainter(std::shared_ptr<svl::ScanTree> tree,
                                                                              const TreemapImageRequest& request) {
    auto in = std::make_shared<BuildInput>();
    in->tree = std::move(tree);
    const uint32_t count = in->tree ? in->tree->nodeCount : 0;
    // The zoom root as zoomTo takes it: a file-group row stands for its folder, a file for its parent.
    uint32_t zoom = request.zoomRoot;
    // Ids in [count, 2·count) stand for a folder's file-group row and map to that folder: with
    // count 1000, 1005 becomes 5. Anything larger falls back to the root.
    if (zoom >= count && zoom - count < count)
        zoom -= count;
    if (zoom >= count)
        zoom = 0;
    // A file zooms to its parent folder. The zoom != 0 test also keeps a null tree from being
    // touched, since that leaves count, and so zoom, at 0.
    if (zoom != 0 && !in->tree->node(zoom).isFolder())
        zoom = in->tree->node(zoom).parent;
    in->zoomRoot = zoom;
    // A zero or negative size is raised to 1 pixel, so the image can still be made.
    in->width = std::max(1, request.width);
    in->height = std::max(1, request.height);
    in->useAllocated = request.allocated;
    in->showNames = storedBool("showTreemapFilenames", true);
    // Free space is shown only at the root and only when a capacity is known.
    in->showFreeSpace = request.freeSpace && zoom == 0 && request.capacity != 0;
    in->gray = request.gray;
    in->gradient = storedBool("gradientEnabled", true);
    in->options.showNames = in->showNames;
    in->options.useAllocated = in->useAllocated;
    in->options.fileGroupMinSize = std::max(0, stored("fileGroupMinSize", 4).toInt());
    if (in->showFreeSpace) {
        in->options.capacity = request.capacity;
        in->options.freeBytes = request.freeBytes;
    }
    in->palette = loadTreemapPalette();
    // A new tree chooses its colours, as setTree makes the widget do.
    in->countStats = true;
    in->recolour = true;
    in->colorBySize = loadTreemapColorBySize();
    if (!in->colorBySize)
        in->extensionLists = loadTreemapExtensionLists();
    in->hitIds = false;
    const QFont font = QApplication::font("TreemapWidget");
    const Qt::LayoutDirection direction = QGuiApplication::layoutDirection();
    return [in, font, direction](const std::atomic<bool>& cancel) -> QImage {
        if (cancel.load())
            return QImage();
        const bool hasTree = in->tree && in->tree->nodeCount > 0;
        if (!hasTree) {
            // With no tree the result is a plain background image. If it could not be allocated,
            // the null image is returned unfilled.
            QImage empty(in->width, in->height, QImage::Format_RGB32);
            if (!empty.isNull())
                empty.fill(backgroundColor());
            return empty;
        }
        BuildOutput out;
        runBuild(*in, out);
        if (!out.built || cancel.load())
            return QImage();
        // The shaded bytes become the picture in place: R, G, B, A to 0xffRRGGBB words.
        auto* pixels = new std::vector<uint8_t>(std::move(out.pixels.rgba));
        uint8_t* p = pixels->data();
        for (size_t i = 0, n = pixels->size() / 4; i < n; ++i, p += 4) {
            const uint32_t word = 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            std::memcpy(p, &word, 4);
        }
        // No copy is made: the image wraps the vector, and its cleanup function deletes the vector
        // when the last copy of the image goes.
        QImage image(
            pixels->data(), out.pixels.width, out.pixels.height, qsizetype(out.pixels.width) * 4,
            QImage::Format_RGB32, [](void* buffer) { delete static_cast<std::vector<uint8_t>*>(buffer); }, pixels);
        // Returning here destroys the image, which frees the buffer through its cleanup function.
        if (cancel.load())
            return QImage();
        QPainter painter(&image);
        // A null cull rect draws every name; an export has no exposed area to limit it.
        paintNames(painter, out.layout, *in->tree, font, direction, in->showNames, in->useAllocated, nullptr);
        painter.end();
        return image;
    };
}

void TreemapWidget::setTree(std::shared_ptr<svl::ScanTree> tree) {
    // The selection, hover, zoom, statistics and colour map all refer to the old tree's node ids,
    // so each is reset, and the next build counts statistics and picks colours anew.
    m_tree = std::move(tree);
    m_selection.clear();
    ++m_selectionSerial;
    m_hoverId = -1;
    hideInfo();
    m_zoomRoot = 0;
    m_stats.clear();
    m_colorMap.clear();
    // The old picture and layout name nodes of the old tree: never show them over this one.
    m_image = QImage();
    m_layout = svl::TreemapLayout();
    ++m_layoutSerial;
    m_statsWanted = true;
    m_recolourWanted = true;
    rebuild();
}

// These figures are used only when free space is shown at zoom root 0 and the capacity is not 0.
void TreemapWidget::setDiskSpace(uint64_t capacity, uint64_t freeBytes) {
    m_capacity = capacity;
    m_freeBytes = freeBytes;
    rebuild();
}

void TreemapWidget::refresh() {
    // The statistics are recounted, but the colour map stays unless a recolour is still wanted.
    m_statsWanted = true;
    rebuild();
}

void TreemapWidget::setBackgroundBuilds(bool on) {
    // A running worker is finished and installed first, so the inline builds that follow never
    // overlap it.
    if (!on)
        waitForBuild();
    m_background = on;
}

void TreemapWidget::setExportOptions(bool allocated, bool freeSpace, bool gray) {
    // From now on the export values override the allocated and free-space settings. Gray comes
    // only from here, and zoom animations are turned off.
    m_exportFixed = true;
    m_exportAllocated = allocated;
    m_exportFreeSpace = freeSpace;
    m_exportGray = gray;
    rebuild();
}

void TreemapWidget::setSelection(const std::vector<uint32_t>& ids) {
    std::vector<uint32_t> next;
    // The selection is kept sorted and free of duplicates so isSelected can binary search it.
    const uint32_t largest = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
    // When largest/64 ≤ ids.size() the ids are dense, and a bitmap sorts them in linear time. For
    // {5, 3, 130, 3}: 130/64 = 2 ≤ 4, so 3 words; reading out each lowest set bit gives 3, 5, 130,
    // and the duplicate merges away. An empty list gives one empty word.
    if (largest / 64 <= ids.size()) {
        // Dense ids (Select All over millions of rows) are put in order through a bit per id.
        std::vector<uint64_t> bits(largest / 64 + 1);
        for (uint32_t id : ids)
            bits[id / 64] |= uint64_t(1) << (id % 64);
        next.reserve(ids.size());
        for (size_t word = 0; word < bits.size(); ++word)
            for (uint64_t rest = bits[word]; rest != 0; rest &= rest - 1)
                next.push_back(uint32_t(word * 64 + size_t(std::countr_zero(rest))));
    } else {
        next = ids;
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
    }
    // An unchanged selection skips the serial bump and the repaint.
    if (next == m_selection)
        return;
    m_selection = std::move(next);
    ++m_selectionSerial;
    update();
}

bool TreemapWidget::isSelected(uint32_t id) const {
    return std::binary_search(m_selection.begin(), m_selection.end(), id);
}

bool TreemapWidget::zoomAnimationRunning() const {
    return m_zoomAnimation && m_zoomAnimation->state() == QAbstractAnimation::Running;
}

// `wait` forces an inline build even in background mode; zoomTo needs the new picture at once for
// its transition. Pending resizes, animations and the info label are all cancelled because they
// belong to the old picture.
void TreemapWidget::rebuild(bool wait) {
    stopZoomAnimation();
    m_resizeTimer->stop();
    hideInfo();
    m_resizePending = false;
    m_resizeRetries = 0;
    if (m_background && !wait)
        requestBuild();
    else
        rebuildNow();
}

// Everything is copied from the widget and the settings now, so the worker never reads members
// that the GUI thread may change. Without a recolour, the current colour map is copied in.
TreemapWidget::BuildInput TreemapWidget::buildInput() const {
    BuildInput in;
    in.tree = m_tree;
    in.zoomRoot = m_zoomRoot;
    in.width = width();
    in.height = height();
    in.ratio = devicePixelRatioF();
    in.useAllocated = m_exportFixed ? m_exportAllocated : storedBool("showTreemapAllocated", true);
    in.showNames = storedBool("showTreemapFilenames", true);
    in.showFreeSpace = (m_exportFixed ? m_exportFreeSpace : storedBool("showTreemapFreeSpace", false)) &&
                       m_zoomRoot == 0 && m_capacity != 0;
    in.gray = m_exportFixed && m_exportGray;
    in.gradient = storedBool("gradientEnabled", true);
    in.options.showNames = in.showNames;
    in.options.useAllocated = in.useAllocated;
    in.options.fileGroupMinSize = std::max(0, stored("fileGroupMinSize", 4).toInt());
    if (in.showFreeSpace) {
        in.options.capacity = m_capacity;
        in.options.freeBytes = m_freeBytes;
    }
    in.palette = m_palette;
    in.countStats = m_statsWanted;
    in.recolour = m_statsWanted && m_recolourWanted;
    if (in.recolour) {
        in.colorBySize = loadTreemapColorBySize();
        if (!in.colorBySize)
            in.extensionLists = loadTreemapExtensionLists();
    } else {
        in.colorMap = m_colorMap;
    }
    return in;
}

void TreemapWidget::rebuildNow() {
    m_buildWanted = false;  // this build serves any that was due
    const BuildInput in = buildInput();
    BuildOutput out;
    // The pixel buffers keep their memory: the next picture usually has the same size,
    // and first-touched pages cost more than shading them.
    m_image = QImage();
    m_layout = svl::TreemapLayout();
    ++m_layoutSerial;
    out.pixels = std::move(m_pixels);
    runBuild(in, out);
    installBuild(in, std::move(out));
}

// The built size and ratio are recorded so that resizeEvent, drawLabels and idAt can tell when the
// picture no longer matches the widget.
void TreemapWidget::installBuild(const BuildInput& in, BuildOutput&& out) {
    m_builtWidth = in.width;
    m_builtHeight = in.height;
    m_ratio = in.ratio;
    m_useAllocated = in.useAllocated;
    m_showNames = in.showNames;
    m_showFreeSpace = in.showFreeSpace;
    m_layout = std::move(out.layout);
    ++m_layoutSerial;
    m_pixels = std::move(out.pixels);
    m_image = QImage();
    if (out.built && !m_pixels.rgba.empty()) {
        // The image points straight into m_pixels.rgba, so m_pixels must stay unchanged while
        // m_image is set.
        m_image = QImage(m_pixels.rgba.data(), m_pixels.width, m_pixels.height, qsizetype(m_pixels.width) * 4,
                         QImage::Format_RGBA8888);
        m_image.setDevicePixelRatio(m_ratio);
    }
    update();
    if (out.statsCounted) {
        m_stats = std::move(out.stats);
        if (in.recolour)
            m_colorMap = std::move(out.colorMap);
        m_statsWanted = false;
        // A build that counted without recolouring leaves a wanted recolour pending for a later
        // build.
        m_recolourWanted = m_recolourWanted && !in.recolour;
        // Emitted after the colours are in place; the argument says whether the colour map was
        // chosen anew.
        emit statisticsReady(in.recolour);
    }
}

void TreemapWidget::requestBuild() {
    // Requests coalesce: however many arrive while a worker runs, one new build follows it.
    if (m_buildThread) {
        m_buildWanted = true;  // the running build's result is stale: serve this after it
        return;
    }
    // With no area, an inline build is enough, unless statistics are wanted for a non-empty tree.
    // Then the count still goes to a worker: a non-empty tree at width 0 with stats wanted reaches
    // startBuild.
    if (!m_tree || m_tree->nodeCount == 0 || width() <= 0 || height() <= 0) {
        if (!m_statsWanted || !m_tree || m_tree->nodeCount == 0) {
            rebuildNow();  // nothing to lay out or count: no thread needed
            return;
        }
    }
    startBuild();
}

void TreemapWidget::startBuild() {
    m_buildWanted = false;
    // The serial lets buildFinished tell its own build from one that waitForBuild already took and
    // replaced.
    const uint64_t serial = ++m_buildSerial;
    m_buildInput = std::make_shared<BuildInput>(buildInput());
    m_buildOutput = std::make_shared<BuildOutput>();
    // The shared input and output are captured by value, so both live until the worker and the GUI
    // side have let go of them.
    m_buildThread = QThread::create([this, serial, in = m_buildInput, out = m_buildOutput] {
        runBuild(*in, *out);
        // The destructor waits for this thread, so the widget still exists here.
        QMetaObject::invokeMethod(this, [this, serial] { buildFinished(serial); }, Qt::QueuedConnection);
    });
    m_buildThread->start();
}

// Requires a started thread; after this, m_buildThread is null again, which marks that no build is
// running.
void TreemapWidget::joinBuildThread() {
    m_buildThread->wait();
    delete m_buildThread;
    m_buildThread = nullptr;
}

void TreemapWidget::buildFinished(uint64_t serial) {
    // A call posted by a thread that waitForBuild already joined finds no thread, or a newer
    // serial, and does nothing.
    if (!m_buildThread || serial != m_buildSerial)
        return;  // already taken by waitForBuild
    joinBuildThread();
    const std::shared_ptr<BuildInput> in = std::move(m_buildInput);
    const std::shared_ptr<BuildOutput> out = std::move(m_buildOutput);
    // The result is discarded when inputs changed during the run: it would show a stale size, zoom
    // or tree.
    if (m_buildWanted) {
        requestBuild();  // the inputs changed while it ran
        return;
    }
    installBuild(*in, std::move(*out));
}

// Blocks the GUI thread until the worker ends. A current result is installed at once.
void TreemapWidget::waitForBuild() {
    if (!m_buildThread)
        return;
    joinBuildThread();
    const std::shared_ptr<BuildInput> in = std::move(m_buildInput);
    const std::shared_ptr<BuildOutput> out = std::move(m_buildOutput);
    if (!m_buildWanted) {
        installBuild(*in, std::move(*out));
        return;
    }
    // The caller may be about to change the tree: the due build starts from the event loop.
    QTimer::singleShot(0, this, [this] {
        if (m_buildWanted && !m_buildThread)
            requestBuild();
    });
}

void TreemapWidget::settingChanged(const QString& key) {
    // An empty key follows a reset: any setting may have changed.
    if (key == QLatin1String("treemapColorsRevision") || key.isEmpty()) {
        m_palette = loadTreemapPalette();
        m_colorMap.clear();
        if (m_tree && m_tree->nodeCount > 0)
            m_colorMap = loadExtensionColorMap(m_stats);
        rebuild();
        return;
    }
    // These keys change layout, labels or shading, so the picture is rebuilt; other keys are
    // ignored.
    if (key.startsWith(QLatin1String("showTreemap")) || key == QLatin1String("displayMode") ||
        key == QLatin1String("unitBase") || key == QLatin1String("decimalPlaces") ||
        key == QLatin1String("fileGroupMinSize") || key == QLatin1String("gradientEnabled"))
        rebuild();
}

void TreemapWidget::resizeEvent(QResizeEvent*) {
    // With no picture yet there is nothing to stretch, so it is built at once.
    if (m_image.isNull() || m_builtWidth <= 0 || m_builtHeight <= 0) {
        rebuild();
        return;
    }
    if (width() == m_builtWidth && height() == m_builtHeight) {
        m_resizePending = false;
        m_resizeTimer->stop();
    } else {
        // The old picture stays on screen, stretched by drawLabels, until the debounce fires. The
        // pending flag stops idAt from using ids that no longer match.
        m_resizePending = true;
        m_resizeRetries = 0;
        m_resizeTimer->start(kResizeDebounceMs);
    }
    update();
}

void TreemapWidget::resizeTimerFired() {
    // A held button means a splitter or window edge is still being dragged.
    if (QGuiApplication::mouseButtons() != Qt::NoButton) {
        ++m_resizeRetries;
        if (m_resizeRetries <= kResizeMaxRetries) {
            m_resizeTimer->start(kResizeRetryMs);
            return;
        }
    }
    rebuild();
}

int64_t TreemapWidget::idAt(const QPointF& point) const {
    // Returns -1 whenever the id buffer may not match the screen: no picture, a pending resize, a
    // running build or a zoom animation.
    if (m_image.isNull() || m_resizePending || m_buildThread || zoomAnimationRunning())
        return -1;
    if (point.x() < 0 || point.y() < 0)
        return -1;
    // Logical points go to device pixels: (10.4, 20.7) at ratio 2 is pixel (20, 41), at index
    // 41·width + 20.
    const double px = point.x() * m_ratio, py = point.y() * m_ratio;
    if (px >= m_pixels.width || py >= m_pixels.height)
        return -1;
    const size_t index = size_t(int(py)) * size_t(m_pixels.width) + size_t(int(px));
    // The buffer holds id + 1, so a stored 0 means no node and becomes -1.
    return int64_t(m_pixels.ids[index]) - 1;
}

QRectF TreemapWidget::rectOf(int64_t id) const {
    // Out-of-range ids are rejected before narrowing to uint32_t and give an empty rect.
    if (id < 0 || id > int64_t(UINT32_MAX))
        return QRectF();
    return toQRect(m_layout.rectOf(uint32_t(id)));
}

QString TreemapWidget::labelTextOf(const svl::ScanTree& tree, uint32_t id, bool asFolder, bool useAllocated,
                                   Qt::LayoutDirection direction) {
    const svl::ScanNode& node = tree.node(id);
    // The name is taken by pointer and length; a null name gives an empty string.
    QString name = QString::fromUtf8(node.name ? node.name : "", node.nameLength);
    if (asFolder && !name.endsWith(QLatin1Char('/')))
        name += QLatin1Char('/');
    uint64_t size = node.size;
    // In allocated mode, a node flagged as an extra hard link shows 0 bytes.
    if (useAllocated)
        size = (node.flags & svl::NodeFlag::ExtraHardLink) ? 0 : node.allocated;
    // A folder's label ends in a slash like a path: the name is isolated on its own, so a
    // direction control in it cannot carry the slash to the other side.
    const QString shown = asFolder ? isolatePath(name, direction) : isolateText(name, direction);
    return QStringLiteral("%1 (%2)").arg(shown, isolateText(formatSize(size), direction));
}

QString TreemapWidget::labelText(uint32_t id, bool asFolder) const {
    return labelTextOf(*m_tree, id, asFolder, m_useAllocated, layoutDirection());
}

void TreemapWidget::drawLabels(QPainter& painter, const QRect* exposed) const {
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // While a resize is pending the picture is stretched to the new size: built 900 wide and now
    // 1200 gives an x scale of 1.333.
    if (m_builtWidth > 0 && m_builtHeight > 0 && (m_builtWidth != width() || m_builtHeight != height()))
        painter.scale(double(width()) / m_builtWidth, double(height()) / m_builtHeight);
    painter.drawImage(QPointF(0, 0), m_image);
    if (!m_tree)
        return;
    // Culling only applies when the sizes match; under a scale, the exposed rect is no longer in
    // layout units.
    const bool cull = exposed && m_builtWidth == width() && m_builtHeight == height();
    const QRectF area = cull ? QRectF(*exposed) : QRectF();
    paintNames(painter, m_layout, *m_tree, font(), layoutDirection(), m_showNames, m_useAllocated,
               cull ? &area : nullptr);
}

void TreemapWidget::paintNames(QPainter& painter, const svl::TreemapLayout& layout, const svl::ScanTree& tree,
                               const QFont& baseFont, Qt::LayoutDirection direction, bool showNames,
                               bool useAllocated, const QRectF* cull) {
    // Without a cull rect every label is drawn.
    auto skip = [&](const QRectF& r) { return cull && !r.intersects(*cull); };

    QFont font = baseFont;
    // Labels are 1.5 pt smaller than the base font, but never below 7 pt.
    font.setPointSizeF(std::max(font.pointSizeF() - 1.5, 7.0));
    painter.setFont(font);
    // White at alpha 217, about 85% opaque.
    painter.setPen(QColor(255, 255, 255, 217));
    const QFontMetrics metrics(font);
    // At usual desktop sizes the line is taller than the band: it is centred on the band and
    // drawn whole, reaching a little past it, rather than clipped to the band's letters.
    const double lineHeight = std::max(kBandHeight, QFontMetricsF(font).height());

    auto drawBandText = [&](const svl::TreemapRect& r, const QString& text) {
        // The line is centred on the band: with a 16-unit line the box starts 2 units above the
        // band. Text is elided to the band width less 8.
        const QRectF box(r.x + 4, r.y + (kBandHeight - lineHeight) / 2, r.w - 8, lineHeight);
        if (skip(box))
            return;
        painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip,
                         metrics.elidedText(text, Qt::ElideRight, int(r.w - 8)));
    };
    for (const svl::TreemapLabelBand& band : layout.labelBands)
        drawBandText(band.folderRect, labelTextOf(tree, band.id, true, useAllocated, direction));
    for (const svl::TreemapFreeSpace& free : layout.freeSpace) {
        // A free-space label is drawn only where the area is over 14 units tall and at least 80
        // wide.
        if (free.rect.h > 14 && free.rect.w >= 80)
            drawBandText(free.rect, tr("Space Free: %1").arg(isolateText(formatSize(free.freeBytes))));
    }

    if (!showNames)
        return;
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    for (const svl::TreemapLeaf& leaf : layout.leaves) {
        // A file name needs at least a 70×14 rectangle. The box is inset 3 units at the sides and
        // 1 at top and bottom, and clipped so wrapped lines stay inside.
        if (leaf.rect.w < 70 || leaf.rect.h < 14)
            continue;
        const QRectF box(leaf.rect.x + 3, leaf.rect.y + 1, leaf.rect.w - 6, leaf.rect.h - 2);
        if (skip(box))
            continue;
        painter.save();
        painter.setClipRect(box);
        painter.drawText(box, labelTextOf(tree, leaf.id, false, useAllocated, direction), option);
        painter.restore();
    }
}

// The stroke is inset by half its width so it stays within the node's rectangle: width 2 shifts by
// 1 and shrinks by 2.
void TreemapWidget::drawOutline(QPainter& painter, int64_t id, const QColor& color, int width) const {
    const QRectF r = rectOf(id);
    if (!usable(r))
        return;
    painter.setPen(QPen(color, width, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(Qt::NoBrush);
    const double half = width / 2.0;
    painter.drawRect(QRectF(r.x() + half, r.y() + half, r.width() - width, r.height() - width));
}

void TreemapWidget::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // Layers in order: the background alone when there is no picture; otherwise an animation
    // frame, or the picture with names, then the hover outline and the selection outlines on top.
    if (m_image.isNull()) {
        painter.fillRect(rect(), backgroundColor());
        return;
    }
    if (zoomAnimationRunning() && !m_newImage.isNull()) {
        paintZoomFrame(painter);
        return;
    }
    const QRect exposed = event->rect();
    drawLabels(painter, &exposed);
    // A selected node under the pointer gets only its selection outline.
    if (m_hoverId >= 0 && !isSelected(uint32_t(m_hoverId)))
        drawOutline(painter, m_hoverId, QColor(176, 176, 176), 1);
    drawSelectionOutlines(painter, exposed);
}

// The picture and names at the widget's current size in device pixels, without outlines; used as
// the frames of a zoom transition.
QImage TreemapWidget::composedImage() const {
    if (m_image.isNull())
        return QImage();
    QImage composed(int(std::ceil(width() * m_ratio)), int(std::ceil(height() * m_ratio)),
                    QImage::Format_ARGB32_Premultiplied);
    if (composed.isNull())
        return QImage();
    composed.setDevicePixelRatio(m_ratio);
    QPainter painter(&composed);
    drawLabels(painter, nullptr);
    return composed;
}

void TreemapWidget::mouseMoveEvent(QMouseEvent* event) {
    m_cursorPos = event->position().toPoint();
    const int64_t id = idAt(event->position());
    if (id != m_hoverId) {
        const QRectF before = rectOf(m_hoverId);
        const QRectF after = rectOf(id);
        m_hoverId = id;
        // Normally only the old and new rectangles are repainted, grown by 2 pixels to cover their
        // outlines. The whole widget is repainted when either rectangle is empty or the picture is
        // stretched.
        if (m_resizePending || !usable(before) || !usable(after)) {
            update();
        } else {
            update(before.adjusted(-2, -2, 2, 2).toAlignedRect());
            update(after.adjusted(-2, -2, 2, 2).toAlignedRect());
        }
        emit hoverChanged(id);
        hideInfo();
    }
    // The timer restarts on each move over a node, except while the label already shows that node.
    if (id < 0 || !m_tree)
        m_infoTimer->stop();
    else if (!(m_infoShownFor == id && m_info->isVisible()))
        m_infoTimer->start();
}

void TreemapWidget::leaveEvent(QEvent*) {
    m_hoverId = -1;
    hideInfo();
    update();
    emit hoverChanged(-1);
}

// Hit ids at or beyond nodeCount, other than the free-space hit, show nothing.
void TreemapWidget::showInfo() {
    if (m_hoverId < 0 || !m_tree || !rect().contains(m_cursorPos))
        return;
    QString text;
    if (m_hoverId == kFreeSpaceHit) {
        text = tr("Space Free: %1").arg(isolateText(formatSize(m_freeBytes)));
    } else {
        if (m_hoverId >= int64_t(m_tree->nodeCount))
            return;
        const uint32_t id = uint32_t(m_hoverId);
        const svl::ScanNode& node = m_tree->node(id);
        const QString path = QString::fromUtf8(m_tree->fullPath(id));
        const QFontMetrics metrics(m_info->font());
        // The share is of the zoom root's allocated size: 250 MB under a 1000 MB root is 25.0%. A
        // root of 0 bytes gives 0%.
        const uint64_t rootAllocated =
            m_zoomRoot < m_tree->nodeCount ? m_tree->node(m_zoomRoot).allocated : 0;
        const double percent = rootAllocated ? double(node.allocated) * 100.0 / double(rootAllocated) : 0.0;
        text = isolatePath(metrics.elidedText(path, Qt::ElideMiddle, std::max(100, width() - 30))) + QLatin1Char('\n') +
               tr("Size: %1\nAllocated: %2 (%3% of total)")
                   .arg(isolateText(formatSize(node.size)), isolateText(formatSize(node.allocated)),
                        formatDecimal(percent, 1));
        if (node.isFolder())
            text += tr("\nFiles: %1   Folders: %2").arg(formatNumber(node.filesBelow), formatNumber(node.foldersBelow));
    }
    m_infoShownFor = m_hoverId;
    QPalette palette = this->palette();
    palette.setBrush(QPalette::Window, palette.toolTipBase());
    palette.setBrush(QPalette::WindowText, palette.toolTipText());
    m_info->setPalette(palette);
    m_info->setText(text);
    m_info->adjustSize();

    const int w = m_info->width(), h = m_info->height();
    // The label sits 14 pixels right of and 18 below the cursor. When it would overflow it moves
    // to the right edge or above the cursor: width 900, cursor x 850, label 200 wide gives 850 +
    // 214 > 900, so x = 700.
    int x = m_cursorPos.x() + 14;
    if (m_cursorPos.x() + w + 14 > width())
        x = std::max(0, width() - w);
    int y = m_cursorPos.y() + 18;
    if (m_cursorPos.y() + 18 + h > height())
        y = std::max(0, m_cursorPos.y() - h - 6);
    m_info->move(x, y);
    m_info->raise();
    m_info->show();
}

void TreemapWidget::hideInfo() {
    m_infoTimer->stop();
    m_infoShownFor = -1;
    m_info->hide();
}

// nodeClicked is emitted even when the selection does not change.
void TreemapWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    const int64_t id = idAt(event->position());
    if (id < 0 || id == kFreeSpaceHit)
        return;
    const uint32_t node = uint32_t(id);
    std::vector<uint32_t> next{node};
    // Ctrl toggles the node within a copy of the selection; lower_bound keeps that copy sorted.
    if (event->modifiers() & Qt::ControlModifier) {
        next = m_selection;
        const auto at = std::lower_bound(next.begin(), next.end(), node);
        if (at != next.end() && *at == node)
            next.erase(at);
        else
            next.insert(at, node);
    }
    setSelection(next);
    emit nodeClicked(node);
}

void TreemapWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    const int64_t id = idAt(event->position());
    // The free-space area cannot be zoomed into.
    if (id >= 0 && id != kFreeSpaceHit)
        zoomTo(uint32_t(id));
}

void TreemapWidget::contextMenuEvent(QContextMenuEvent* event) {
    const int64_t id = idAt(event->pos());
    // A right click on an unselected node selects it first, so the context request acts on what is
    // shown as selected.
    if (id >= 0 && id != kFreeSpaceHit) {
        const uint32_t node = uint32_t(id);
        if (!isSelected(node)) {
            setSelection({node});
            emit nodeClicked(node);
        }
        emit nodeContextRequested(node, event->globalPos());
        return;
    }

    QMenu menu(this);
    if (m_zoomRoot != 0) {
        menu.addAction(tr("Unzoom Treemap"), this, &TreemapWidget::zoomOut);
        menu.addSeparator();
    }
    QAction* show = menu.addAction(tr("Show Treemap"));
    show->setCheckable(true);
    show->setChecked(true);
    // The menu is shown only while the treemap is, so this item is always checked and can only
    // hide it.
    connect(show, &QAction::triggered, this, [] { AppSettings::instance()->setValue("showTreemap", false); });
    // Each toggle captures its state at opening and writes the inverse. The keys are string
    // literals, so the captured pointers stay valid after the menu closes.
    auto addToggle = [&](const QString& text, const char* key, bool fallback) {
        QAction* action = menu.addAction(text);
        action->setCheckable(true);
        const bool shown = storedBool(key, fallback);
        action->setChecked(shown);
        connect(action, &QAction::triggered, this, [key, shown] { AppSettings::instance()->setValue(key, !shown); });
    };
    addToggle(tr("Show Allocated Space on Treemap"), "showTreemapAllocated", true);
    addToggle(tr("Show Free Space on Treemap"), "showTreemapFreeSpace", false);
    addToggle(tr("Show Folder and File Names on Treemap"), "showTreemapFilenames", true);
    menu.exec(event->globalPos());
}

// Walks up from `id`, which never counts as its own ancestor. Root 0 is an ancestor of every other
// node. A parent id not smaller than its child ends the walk, and the answer is then true only for
// 0.
bool TreemapWidget::isAncestor(uint32_t ancestor, uint32_t id) const {
    uint32_t current = id;
    // Parents have smaller ids, so the walk ends; the bound guards a damaged tree.
    for (uint32_t steps = 0; current != 0 && steps < m_tree->nodeCount; ++steps) {
        const uint32_t parent = m_tree->node(current).parent;
        if (parent >= current)
            return ancestor == 0;
        current = parent;
        if (current == ancestor)
            return true;
    }
    return false;
}

void TreemapWidget::zoomTo(uint32_t id) {
    if (!m_tree)
        return;
    const uint32_t count = m_tree->nodeCount;
    // Same mapping as exportPainter: a file-group row id minus count gives its folder, and larger
    // ids are ignored.
    if (id >= count) {
        id -= count;
        if (id >= count)
            return;
    }
    if (id != 0 && !m_tree->node(id).isFolder())
        id = m_tree->node(id).parent;
    if (id == m_zoomRoot)
        return;

    stopZoomAnimation();
    const bool animate = storedBool("animateTreemapZoom", true) && stored("treemapZoomMs", 333).toInt() >= 1;
    // While a worker builds, the zoom is built after it too, without a transition.
    const bool canAnimate = animate && !m_exportFixed && isVisible() && !m_image.isNull() && !m_resizePending &&
                            !m_buildThread && m_builtWidth == width() && m_builtHeight == height();
    const uint32_t oldRoot = m_zoomRoot;
    // Zooming out means the new root lies above the old one; from root 0 every zoom goes in.
    const bool zoomingOut = isAncestor(id, oldRoot);
    // A transition needs at least 2×2 units and a rect smaller than the widget by more than 1
    // unit: 899.5×360 in a 900×360 widget does not animate.
    auto fitsTransition = [&](const QRectF& r) {
        return r.width() >= 2 && r.height() >= 2 && (r.width() < width() - 1 || r.height() < height() - 1);
    };
    QImage snapshot;
    QRectF target;
    if (canAnimate) {
        if (zoomingOut) {
            // The snapshot is taken before the root changes. Zooming in uses the target's
            // rectangle in the old layout; zooming out finds its rectangle after the rebuild.
            snapshot = composedImage();
        } else {
            target = rectOf(id);
            if (fitsTransition(target))
                snapshot = composedImage();
        }
    }

    m_zoomRoot = id;
    m_hoverId = -1;
    hideInfo();
    // When a snapshot exists the build runs inline, so the new layout and picture exist before the
    // animation starts.
    rebuild(!snapshot.isNull());

    if (!snapshot.isNull() && !m_image.isNull()) {
        if (zoomingOut) {
            uint32_t current = oldRoot;
            QRectF r = rectOf(current);
            // The old root may have no rectangle in the new layout, so the walk climbs to the
            // nearest ancestor that has one, stopping at the new root or at 0.
            while (!usable(r) && current != id && current != 0) {
                current = m_tree->node(current).parent;
                r = rectOf(current);
            }
            if (fitsTransition(r))
                startZoomAnimation(true, snapshot, r);
        } else {
            startZoomAnimation(false, snapshot, target);
        }
    }
    // Emitted whether or not a transition runs.
    emit zoomRootChanged(m_zoomRoot);
}

void TreemapWidget::zoomOut() {
    if (m_tree && m_zoomRoot != 0 && m_zoomRoot < m_tree->nodeCount)
        zoomTo(m_tree->node(m_zoomRoot).parent);
}

void TreemapWidget::startZoomAnimation(bool zoomingOut, const QImage& snapshot, const QRectF& rect) {
    m_oldImage = snapshot;
    // The new frame comes from the build just installed by rebuild.
    m_newImage = composedImage();
    m_zoomRect = rect;
    m_zoomingOut = zoomingOut;
    m_progress = 0;
    // The animation object is made once and reused; its handlers drive m_progress and clear both
    // frames when it ends, which returns painting to the normal path.
    if (!m_zoomAnimation) {
        m_zoomAnimation = new QVariantAnimation(this);
        m_zoomAnimation->setStartValue(0.0);
        m_zoomAnimation->setEndValue(1.0);
        m_zoomAnimation->setEasingCurve(QEasingCurve::InOutCubic);
        connect(m_zoomAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            m_progress = value.toDouble();
            update();
        });
        connect(m_zoomAnimation, &QVariantAnimation::finished, this, [this] {
            m_oldImage = QImage();
            m_newImage = QImage();
            update();
        });
    }
    m_zoomAnimation->setDuration(zoomDurationMs());
    m_zoomAnimation->start();
    update();
}

void TreemapWidget::stopZoomAnimation() {
    if (m_zoomAnimation)
        m_zoomAnimation->stop();
    // Both frames are dropped even when no animation ran, so paintEvent falls back to normal
    // drawing.
    m_oldImage = QImage();
    m_newImage = QImage();
}

void TreemapWidget::paintZoomFrame(QPainter& painter) const {
    const double t = m_progress;
    const QRectF full(0, 0, width(), height());
    // At t = 0.5, going from (100, 50, 200, 100) to a full 900×360 gives (50, 25, 550, 230).
    auto lerp = [t](const QRectF& a, const QRectF& b) {
        return QRectF(a.x() + (b.x() - a.x()) * t, a.y() + (b.y() - a.y()) * t,
                      a.width() + (b.width() - a.width()) * t, a.height() + (b.height() - a.height()) * t);
    };
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QRectF moving;
    // Zooming in, the new picture grows from the target rectangle over the old one; zooming out,
    // the old picture shrinks into its rectangle over the new one.
    if (!m_zoomingOut) {
        painter.drawImage(full, m_oldImage);
        moving = lerp(m_zoomRect, full);
        painter.drawImage(moving, m_newImage);
    } else {
        painter.drawImage(full, m_newImage);
        moving = lerp(full, m_zoomRect);
        painter.drawImage(moving, m_oldImage);
    }
    // The moving picture gets a 2-pixel white border, inset 1 pixel, until the end of the
    // transition.
    if (t < 1) {
        painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(moving.adjusted(1, 1, -1, -1));
    }
}
