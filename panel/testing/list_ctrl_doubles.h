// Test doubles of what a page gives the multi-column list (panel/skin/list_ctrl.h): a data source
// that serves rows from a table and notes every question the list asks, and an event sink that
// writes every event down as a line of text. The source can be made to misbehave (claim more
// rows than it has, answer from a hook) so that tests can show the list holds up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "panel/skin/list_ctrl.h"

namespace list_test {

class ListSourceDouble : public IxSkinListCtrlDataSource {
public:
    struct Row {
        std::u16string group;
        // Column by column; a missing cell is empty.
        std::vector<std::u16string> cells;
        // Every cell of the row bold, and in this colour (0 keeps the list's).
        int bold = 0;
        ARGB color = 0;
        // Column by column; a missing picture is none. The same picture in every state.
        std::vector<Gdiplus::Image*> images;
        // 0 left, 1 centre, 2 right.
        int alignment = 0;
    };
    struct ImageAsk {
        int row;
        int column;
        int state;
    };

    std::vector<Row> rows;
    // A count to claim in place of the table's.
    std::optional<int> claimedRows;
    // The drag query's answer.
    int dragAnswer = 0;
    // Answers GetCellImage in place of the table when set.
    std::function<Gdiplus::Image*(int row, int column, int state, int* alignment)> imageHook;
    // Runs inside every GetCellText, after the answer is made.
    std::function<void()> duringCellText;

    int beginPaints = 0;
    int endPaints = 0;
    int lastQuick = -1;
    int rowCountAsks = 0;
    int groupAsks = 0;
    int cellTextAsks = 0;
    int dragQueries = 0;
    int dragEnds = 0;
    // Every row a question named, so a test can see none was outside the table.
    std::vector<int> rowsAsked;
    std::vector<ImageAsk> imageAsks;

    void BeginPaint(int* quick) override {
        ++beginPaints;
        lastQuick = quick ? *quick : -1;
    }
    void EndPaint(int) override { ++endPaints; }
    int GetRowCount(uint64_t) override {
        ++rowCountAsks;
        return claimedRows ? *claimedRows : int(rows.size());
    }
    void GetGroupText(std::u16string& group, uint64_t, int row) override {
        ++groupAsks;
        rowsAsked.push_back(row);
        group = Has(row) ? rows[size_t(row)].group : std::u16string();
    }
    void GetCellText(std::u16string& text, uint64_t, int, int row, int column, int* bold,
                     ARGB* color) override {
        ++cellTextAsks;
        rowsAsked.push_back(row);
        text.clear();
        if (Has(row)) {
            const Row& r = rows[size_t(row)];
            if (column >= 0 && size_t(column) < r.cells.size())
                text = r.cells[size_t(column)];
            *bold = r.bold;
            if (r.color != 0)
                *color = r.color;
        }
        if (duringCellText)
            duringCellText();
    }
    Gdiplus::Image* GetCellImage(uint64_t, int, int row, int column, int state,
                                 int* alignment) override {
        imageAsks.push_back(ImageAsk{row, column, state});
        rowsAsked.push_back(row);
        if (imageHook)
            return imageHook(row, column, state, alignment);
        if (!Has(row))
            return nullptr;
        const Row& r = rows[size_t(row)];
        *alignment = r.alignment;
        return column >= 0 && size_t(column) < r.images.size() ? r.images[size_t(column)] : nullptr;
    }
    int QueryDrag() override {
        ++dragQueries;
        return dragAnswer;
    }
    void OnDragEnded() override { ++dragEnds; }

private:
    bool Has(int row) const { return row >= 0 && size_t(row) < rows.size(); }
};

class ListListenerDouble : public IxSkinListCtrlListener {
public:
    // "sel 1,3 col 2 img 0", "right ...", "double ...", "rows 1,3 at 5", "data a|b at 2".
    std::vector<std::string> events;

    void OnListCtrlSelChanged(const std::vector<int>& selection, int column, int onImage) override {
        events.push_back("sel " + Join(selection) + Tail(column, onImage));
    }
    void OnListCtrlRButtonUp(const std::vector<int>& selection, int column, int onImage) override {
        events.push_back("right " + Join(selection) + Tail(column, onImage));
    }
    void OnListCtrlDblClick(const std::vector<int>& selection, int column, int onImage) override {
        events.push_back("double " + Join(selection) + Tail(column, onImage));
    }
    void OnListCtrlRowsDropped(const std::vector<int>& selection, int dropIndex) override {
        events.push_back("rows " + Join(selection) + " at " + std::to_string(dropIndex));
    }
    void OnListCtrlDataDropped(const std::vector<std::u16string>& data, int dropIndex) override {
        std::string joined;
        for (const std::u16string& d : data)
            joined += (joined.empty() ? "" : "|") + std::string(d.begin(), d.end());
        events.push_back("data " + joined + " at " + std::to_string(dropIndex));
    }

private:
    static std::string Join(const std::vector<int>& values) {
        std::string out;
        for (int v : values)
            out += (out.empty() ? "" : ",") + std::to_string(v);
        return out;
    }
    static std::string Tail(int column, int onImage) {
        return " col " + std::to_string(column) + " img " + std::to_string(onImage);
    }
};

}  // namespace list_test
