// The multi-column list: a windowless virtual list. It keeps no rows of its own; it asks a data
// source how many rows there are, which group each row belongs to and what each cell shows, and
// lays the rows out either as tiles (the default) or as a report under a header row of up to ten
// columns, with an optional group header above every run of rows of one group. The user selects
// rows with the mouse (Shift for a range, Ctrl to toggle), drags rows to a new place along an
// insertion line, widens or narrows report columns at their header edges, and scrolls with two
// slider bars, four arrows and the wheel. Clicks, double clicks, right clicks and drops go to an
// event sink, each with the selection sorted.
//
// The markup makes the list with its background only; a page attaches the source, the sink, the
// columns and the pictures through the operations below. Report layout, in list coordinates:
//
//   +-------------+----------+----------------+--+
//   | Title 0     | Title 1  | Title 2        |^ |   header row: rowHeight high, scrolls
//   +-------------+----------+----------------+  |   only sideways
//   | Group text                              |# |   group header: 2 x rowHeight, with a
//   | ======================================= |# |   gradient bar groupBarOffset above its
//   | [img] cell  | cell     | cell           |  |   bottom; rows: rowHeight each
//   | [img] cell  | cell     | cell           |v |
//   +-----------------------------------------+--+
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/offscreen_surface.h"
#include "panel/skin/skin_ctrl.h"

class CxSkinRepeatButton;
class CxSkinSlider;
class CxSkinStatic2;
namespace Gdiplus {
class Bitmap;
class Font;
class Graphics;
class Image;
}  // namespace Gdiplus

// What the list asks of the rows it shows. The cookie is the one the source was attached with;
// mode is the list's view mode (1 tiles, 0 report). Every paint is bracketed by BeginPaint and
// EndPaint, so a source may prepare its rows once per paint.
struct IxSkinListCtrlDataSource {
    // First in every paint. *quick is 1 when the rows were not reset and only scrolling, a
    // column width or the mouse position changed since the last paint.
    virtual void BeginPaint(int* quick) = 0;
    // Last in every paint, with 0.
    virtual void EndPaint(int reserved) = 0;
    // A count that changes from one paint to the next lays the rows out again. Negative counts
    // are taken as none, counts above CxSkinListCtrl::kMaxRows as that many.
    virtual int GetRowCount(uint64_t cookie) = 0;
    // Rows of equal group text in a run share one group header.
    virtual void GetGroupText(std::u16string& group, uint64_t cookie, int row) = 0;
    // *bold selects the bold face; *color comes in as the list's text colour.
    virtual void GetCellText(std::u16string& text, uint64_t cookie, int mode, int row, int column,
                             int* bold, ARGB* color) = 0;
    // The cell's picture (the source's; the list never frees it) or null. state 0 normal,
    // 1 pressed, 2 under the mouse; *alignment 0 left, 1 centre, 2 right.
    virtual Gdiplus::Image* GetCellImage(uint64_t cookie, int mode, int row, int column, int state,
                                         int* alignment) = 0;
    // Asked while rows are dragged; a non-zero answer makes the list take the mouse capture
    // and the keyboard focus.
    virtual int QueryDrag() = 0;
    // A row drag has ended.
    virtual void OnDragEnded() = 0;

protected:
    ~IxSkinListCtrlDataSource() = default;
};

// What the list reports. Every selection is a copy sorted ascending, except the double click's,
// which holds the one row clicked. A row of -1 is a click over no row.
struct IxSkinListCtrlListener {
    // The left button released, except after a column resize or a row drag.
    virtual void OnListCtrlSelChanged(const std::vector<int>& selection, int column,
                                      int onImage) = 0;
    // The right button released in the list area.
    virtual void OnListCtrlRButtonUp(const std::vector<int>& selection, int column,
                                     int onImage) = 0;
    // A double click in the list area.
    virtual void OnListCtrlDblClick(const std::vector<int>& selection, int column, int onImage) = 0;
    // Dragged rows let go inside the list, to go before row dropIndex.
    virtual void OnListCtrlRowsDropped(const std::vector<int>& selection, int dropIndex) = 0;
    // Data dropped from outside let go inside the list.
    virtual void OnListCtrlDataDropped(const std::vector<std::u16string>& data, int dropIndex) = 0;

protected:
    ~IxSkinListCtrlListener() = default;
};

// One column of the report view.
struct ListCtrlColumn {
    // Takes part in layout and drawing.
    int32_t visible = 0;
    int32_t width = 40;
    std::u16string title;
    // The header's background by state (the image cache's).
    Gdiplus::Bitmap* headerImages[4] = {};
    // 0 normal, 1 pressed, 2 under the mouse.
    int32_t state = 0;
};

// One shown row or group header, in content coordinates (before scrolling).
struct ListCtrlLayoutRecord {
    // The row; -1 for a group header.
    int32_t index = -1;
    // A group header's text.
    std::u16string text;
    RECT rect = {};
    // Report view: per column, where the cell's picture goes.
    std::vector<RECT> cellImageRects;
};

// What lies under a point of the list.
struct ListCtrlHit {
    RECT rect = {};
    // -1 over a header, a group header or nothing.
    int row = -1;
    // The report column under the point; -1 in tile view and over no column.
    int column = -1;
    // The point lies on the cell's picture.
    int onImage = 0;
    // The point lies on a column of the header row.
    bool header = false;
};

class CxSkinListCtrl : public CxSkinCtrl, public IxSkinSliderListener, public IxSkinButtonListener {
public:
    static constexpr int kPendingId = 8193;
    static constexpr int kMaxColumns = 10;
    static constexpr int kScrollStep = 50;
    static constexpr int kMinColumnWidth = 18;
    // A source claiming more rows is held to this many: the layout is rebuilt in full on every
    // reset and its coordinates must stay inside 32 bits, so a runaway count cannot stall or
    // overflow the panel.
    static constexpr int kMaxRows = 100000;
    // Longer cell and group texts are cut here; no cell shows more, and the text drawing
    // measures the whole string.
    static constexpr size_t kMaxTextLength = 1024;
    // The widest a column can be set or dragged, so that ten columns still fit in 32 bits.
    static constexpr int kMaxColumnWidth = 32767;
    // The content cache of a scroll drag is made only up to this many pixels.
    static constexpr int64_t kMaxCachePixels = 8 * 1024 * 1024;

    // The pictures of the scroll parts.
    enum ScrollImage {
        kVerticalBarBackground = 0,  // its width is the bars' width
        kHorizontalBarBackground,
        kBarThumb,
        kHorizontalUpArrow,
        kVerticalUpArrow,
        kHorizontalDownArrow,
        kVerticalDownArrow,
        kScrollImageCount
    };

    CxSkinListCtrl();
    ~CxSkinListCtrl() override;

    // The markup's two setters. Throws CxSkinControlsException when the image does not load.
    void SetListCtrlBgImg(const std::u16string& path);
    // Answers 1.
    int SetListBackColor(ARGB color);

    // A page's operations. The rows are read again at the next paint.
    void SetDataSource(IxSkinListCtrlDataSource* source, uint64_t cookie);
    void SetEventSink(IxSkinListCtrlListener* sink) { eventSink = sink; }
    // The rows have changed beyond their count: lays them out again (and the content cache
    // with them) and redraws.
    void ResetRows();
    // 0 to kMaxColumns; answers 0 and changes nothing for any other count.
    int SetColumnCount(int count);
    // Column 0 to kMaxColumns - 1; answers 0 and changes nothing for another. The width is held
    // to kMinColumnWidth..kMaxColumnWidth.
    int SetColumn(int column, int visible, int width, const std::u16string& title);
    // State 0 to 3; answers 0 for another column or state. Throws CxSkinControlsException when
    // the image does not load.
    int SetColumnHeaderImage(int column, int state, const std::u16string& path);
    // 1 tiles, 0 report; answers 0 and changes nothing for another mode.
    int SetViewMode(int mode);
    void SetGrouping(int grouping);
    // Throw CxSkinControlsException when the image does not load.
    void SetSelectedRowImage(const std::u16string& path);
    void SetSelectedTileImage(const std::u16string& path);
    void SetHoverRowImage(const std::u16string& path);
    void SetHoverTileImage(const std::u16string& path);
    // Answers 0 for an unknown part. Throws CxSkinControlsException when the image does not
    // load.
    int SetScrollImage(int part, const std::u16string& path);
    // Shown while rows cannot be dropped and while they are dragged; null for none. The list
    // does not free them.
    void SetDragCursors(HCURSOR noDrop, HCURSOR drag);
    // Room kept round a cell's picture; negative margins are taken as 0.
    void SetImageMargins(int left, int top, int right, int bottom);
    void SetDragEnabled(int enabled) { dragEnabled = enabled ? 1 : 0; }
    // Data dragged in from outside; reported when the drag is let go inside the list.
    void SetDroppedData(std::vector<std::u16string> data) { droppedData = std::move(data); }

    // IxSkinObject: the layer, the content as large as the control, the scroll bars laid out.
    int Create() override;
    using CxSkinCtrl::Create;

    void SetRect(const RECT* rect, bool redraw) override;
    // The list owns its bars and arrows; the layer tree leaves them to it.
    void DestroyChildren() override {}
    void Draw(CDC* dc, const RECT* clip) override;
    void OnLButtonDown(UINT flags, POINT point) override;
    void OnLButtonUp(UINT flags, POINT point) override;
    void OnRButtonDown(UINT flags, POINT point) override;
    void OnRButtonUp(UINT flags, POINT point) override;
    void OnLButtonDblClk(UINT flags, POINT point) override;
    void OnMouseMove(UINT flags, POINT point) override;
    int OnMouseLeave() override;
    int OnMouseWheel(UINT flags, short delta, POINT point) override;
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;
    void OnKillFocus() override;
    int IsContainer() override { return 0; }
    void Redraw(int erase) override;
    // Only stores the text.
    void SetText(const std::u16string& text) override { this->text = text; }

    // DrawBackground over the whole control.
    void PaintBackground(CDC* dc);
    // Shift sets the range mode, Ctrl the toggle mode; answers 1.
    int OnModifierKeyDown(UINT key);
    // Back to single selection; answers 1.
    int OnModifierKeyUp();

    // Its bars and arrows.
    int OnSliderPosChanged(const std::u16string& name, float position, int reason) override;
    int OnSliderPosChanging(const std::u16string&, float) override { return 1; }
    int OnButtonClick(const std::u16string& name) override;
    int OnButtonRButtonUp(const std::u16string&) override { return 1; }
    int OnButtonDblClick(const std::u16string&) override { return 1; }

    // Lays the bars out for the content; the asked orientations start from offset 0.
    void LayoutScrollBars(int resetX, int resetY);
    // Moves the view of an orientation whose bar shows; false when it cannot.
    bool ScrollBy(int delta, bool vertical, bool redraw);
    void SetScrollOffset(int value, bool vertical);
    // What lies under the point (list coordinates) as the last layout has it.
    ListCtrlHit HitTest(POINT point);
    using CxSkinCtrl::HitTest;

    int GetSelectMode() const { return selectMode; }
    const std::vector<int>& GetSelection() const { return selection; }
    // The selection as the event sink gets it: sorted ascending.
    std::vector<int> SortedSelection() const;
    POINT GetScrollOffset() const { return scrollOffset; }
    RECT GetListArea() const { return listArea; }
    SIZE GetContentSize() const { return SIZE{contentWidth, contentHeight}; }
    CxSkinSlider* GetBar(bool vertical) const { return vertical ? bars[1] : bars[0]; }
    // The arrow of a part kHorizontalUpArrow .. kVerticalDownArrow; null for another part.
    CxSkinRepeatButton* GetArrow(int part) const {
        const int slot = part - kHorizontalUpArrow;
        return slot >= 0 && slot < 4 ? arrows[slot] : nullptr;
    }
    ARGB GetListBackColor() const { return listBackColor; }
    int GetViewMode() const { return viewMode; }
    int GetGrouping() const { return grouping; }
    int GetRowHeight() const { return rowHeight; }
    int GetColumnCount() const { return columnCount; }
    // Null for a column outside 0..kMaxColumns - 1.
    const ListCtrlColumn* GetColumn(int column) const;
    // The column's left edge in content coordinates.
    int ColumnLeft(int column) const;
    const std::vector<ListCtrlLayoutRecord>& GetLayout() const { return layout; }
    const std::vector<ListCtrlLayoutRecord>& GetPaintedRows() const { return paintedRows; }
    int GetHoverRow() const { return hoverRow; }
    int GetHoverColumn() const { return hoverColumn; }
    int GetPressedColumn() const { return pressedColumn; }
    int GetDropIndex() const { return dropIndex; }
    CxSkinStatic2* GetInsertionLine() const { return insertionLine; }
    bool IsDragging() const { return dragging != 0; }
    bool IsDragArmed() const { return dragArmed != 0; }
    bool IsResizing() const { return resizing != 0; }
    bool IsResizeArmed() const { return resizeArmed != 0; }
    bool IsUsingCache() const { return useCache != 0; }
    bool IsCacheDirty() const { return cacheDirty != 0; }
    // The whole content as the cache holds it; null before the first cached paint.
    CDC* GetCacheDC() const { return cache.GetDC(); }

private:
    struct Hover {
        int first = 0;
        int bar = 0;
        int second = 0;
    };

    void DrawBackground(Gdiplus::Graphics* graphics, const RECT& area);
    // Reads the rows into the layout and lays the bars out for the new content.
    void RebuildLayout(int resetX, int resetY);
    // The source's row count, held to 0..kMaxRows; 0 without a source.
    int RowCount();
    std::vector<RECT> CellImageRects(int row, int top);
    // The fonts and string formats of one paint.
    struct PaintTools;
    void MakePaintTools(PaintTools& tools);
    void DrawRows(CDC* memory, PaintTools& tools);
    void DrawHeader(Gdiplus::Graphics* graphics, PaintTools& tools);
    // One record at its place in list (or cache) coordinates; the offsets move the layout's
    // cell picture places there.
    void DrawRecord(Gdiplus::Graphics* graphics, PaintTools& tools,
                    const ListCtrlLayoutRecord& record, RECT at, int offsetX, int offsetY);
    void DrawGroupHeader(Gdiplus::Graphics* graphics, PaintTools& tools,
                         const ListCtrlLayoutRecord& record, const RECT& at);
    void DrawReportRow(Gdiplus::Graphics* graphics, PaintTools& tools,
                       const ListCtrlLayoutRecord& record, const RECT& at, int offsetX,
                       int offsetY);
    void DrawTile(Gdiplus::Graphics* graphics, PaintTools& tools,
                  const ListCtrlLayoutRecord& record, const RECT& at);
    // A row or header picture: a nine-grid on the control's text margins when it has any,
    // else stretched.
    void DrawRowImage(Gdiplus::Graphics* graphics, Gdiplus::Image* image, const RECT& at);
    // The whole content, without the header row, into the cache.
    void RenderCache(CDC* reference);
    // First record that can be in view in report view.
    size_t FirstVisibleRecord() const;
    bool IsSelected(int row) const;
    // Both flags 0: the whole list area (below the header row in report view); otherwise the
    // rectangle within the list area, and the paint leaves the header and the scroll parts.
    void InvalidateRows(int rowFlag, int columnFlag, const RECT* rect = nullptr);
    // An orientation's (0 horizontal, 1 vertical) first arrow, bar and second arrow, with their
    // hover flags.
    void ScrollPartsOf(int orientation, CxSkinCtrl* parts[3], int* hovers[3]);
    void MoveOverScrollParts(UINT flags, POINT point);
    void LeaveScrollParts();
    // Arms or disarms the column resize at a header edge.
    void TrackResizeZone(POINT point);
    void TrackHover(POINT point);
    void DragOver();
    void DragEnd();
    void ShowInsertionLine(bool show);
    // Pressed header columns back at rest, redrawn.
    void ReleasePressedHeaders();
    // The selection rule of a press on a row.
    void SelectOnPress(int row);
    void ApplyDefaultCursor();
    void ApplyCursorHandle(HCURSOR handle);
    bool InListArea(POINT point) const;
    // Events go out only to a sink, and only about rows a source gave.
    bool Reporting() const { return eventSink && dataSource; }

    IxSkinListCtrlListener* eventSink = nullptr;
    int32_t columnCount = 0;
    ListCtrlColumn columns[kMaxColumns];
    ARGB textColor = 0xFF000000;
    ARGB listBackColor = 0xFFFFFFFF;
    // The image cache's.
    Gdiplus::Bitmap* selectedRowImage = nullptr;
    Gdiplus::Bitmap* selectedTileImage = nullptr;
    Gdiplus::Bitmap* hoverRowImage = nullptr;
    Gdiplus::Bitmap* hoverTileImage = nullptr;
    int32_t rowHeight = 20;
    // 1 tiles, 0 report.
    int32_t viewMode = 1;
    int32_t grouping = 1;
    std::vector<ListCtrlLayoutRecord> layout;
    IxSkinListCtrlDataSource* dataSource = nullptr;
    uint64_t sourceCookie = 0;
    int32_t rowsReset = 1;
    int32_t layoutDirty = 0;
    int32_t scrolledX = 0;
    int32_t scrolledY = 0;
    int32_t contentWidth = 0;
    int32_t contentHeight = 0;
    int32_t tileWidth = 165;
    int32_t tileHeight = 165;
    int32_t cellImageMaxWidth = 125;
    int32_t cellImageMaxHeight = 125;
    // In the order the rows were added; the last is the anchor of a Shift range.
    std::vector<int> selection;
    int32_t hoverRow = -1;
    // The hovered row as last invalidated; a scroll forgets it, so the next move redraws.
    int32_t lastHoverRow = -1;
    int32_t partialInvalidate[2] = {0, 0};
    RECT lastInvalidRect = {};
    int32_t hoverColumn = -1;
    int32_t pressedColumn = -1;
    ARGB groupBarColorFrom = 0xE158A4FF;
    ARGB groupBarColorTo = 0x80FFFFFF;
    int32_t scrollStep = kScrollStep;
    // Horizontal up, vertical up, horizontal down, vertical down.
    CxSkinRepeatButton* arrows[4] = {};
    // Horizontal, vertical.
    CxSkinSlider* bars[2] = {};
    // The image cache's.
    Gdiplus::Bitmap* scrollImages[kScrollImageCount] = {};
    Gdiplus::Bitmap* backgroundImage = nullptr;  // the image cache's
    RECT listArea = {};
    POINT scrollOffset = {0, 0};
    int32_t layoutCount = 0;
    int32_t layoutWidthFloor = 0;
    int32_t resizing = 0;
    int32_t resizeArmed = 0;
    int32_t resizeLastX = -1;
    int32_t resizeColumn = 0;
    int32_t minColumnWidth = kMinColumnWidth;
    int32_t groupBarOffset = 8;
    int32_t repaintMode = 0;
    int32_t mouseInside = 0;
    int32_t dragging = 0;
    int32_t dragArmed = 0;
    int32_t dragEnabled = 1;
    POINT pressPoint = {0, 0};
    CxSkinStatic2* insertionLine = nullptr;
    // 2 single, 1 range (Shift), 0 toggle (Ctrl).
    int32_t selectMode = 2;
    std::vector<ListCtrlLayoutRecord> paintedRows;
    int32_t dropIndex = 0;
    std::vector<std::u16string> droppedData;
    int32_t partialPaint = 0;
    int32_t cornerDirty = 0;
    OffscreenSurface cache;
    int32_t cacheDirty = 0;
    int32_t useCache = 0;
    POINT cachePoint = {0, 0};
    std::u16string groupFontFamily;
    double groupFontSize = 9;
    int32_t groupFontStyle = 1;
    std::u16string headerFontFamily;
    double headerFontSize = 9;
    int32_t headerFontStyle = 0;
    // Horizontal, vertical.
    Hover scrollHover[2];
    int32_t rowDragAllowed = 1;
    HCURSOR noDropCursor = nullptr;
    HCURSOR dragCursor = nullptr;
    int32_t imageMargins[4] = {0, 0, 0, 0};
    int32_t redrawEnabled = 1;
    int32_t sourceDragEnabled = 1;
    int32_t lastRowCount = 0;
    int32_t mouseMoved = 0;
    // Set while Draw runs: a redraw asked for meanwhile is part of the paint under way, and
    // rows reset meanwhile are read again at the next paint.
    int32_t painting = 0;
    int32_t resetAfterPaint = 0;
};
