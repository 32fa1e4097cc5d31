#pragma once
// The files screen: the MIDI files in the program's documents folder as a file tree (folders open and
// close with a tap), and the piece tapped played through the host's MIDI-file player.

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITableView.h"
#include "platform/uikit/UIViewController.h"
#include "shared/ui/FileEnumerator.h"

namespace zq {

class AudioEngine;

class FilesViewController : public ui::UIViewController,
                            public ui::UITableViewDataSource,
                            public ui::UITableViewDelegate {
public:
    ~FilesViewController() override;

    std::shared_ptr<ui::UITableView> tableView;
    std::shared_ptr<ui::UILabel> labelStatus;
    std::shared_ptr<ui::UIButton> buttonStop, exitButton;

    // The folder shown: the documents folder of the program.
    std::string folderPath() const;
    // The rows shown: folders, and the files whose extension is mid, midi or kar (any case).
    const std::vector<std::shared_ptr<File>>& rows() const { return rows_; }
    // Walks the folder again and shows what it holds.
    void reloadFiles();
    // A folder opens or closes; a MIDI file is loaded into the host's player and played.
    void choose(std::size_t row);
    void onStop();
    void onExit();

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    int numberOfRows(ui::UITableView&, int) override { return int(rows_.size()); }
    std::shared_ptr<ui::UITableViewCell> cellForRow(ui::UITableView&, ui::IndexPath indexPath) override;
    void didSelectRow(ui::UITableView&, ui::IndexPath indexPath) override;

private:
    void makeRows();
    std::shared_ptr<AudioEngine> engine() const;
    FileEnumerator enumerator_;
    std::vector<std::shared_ptr<File>> rows_;
    // While the screen is open its line says what plays, the row of that piece marked, whichever player
    // plays it and however it came to play or stop.
    void watchWhatPlays();
    void showWhatPlays(bool always);
    void setLine(const std::string& text);
    std::shared_ptr<fnd::Timer> playerWatch_;
    std::string marked_;  // the path of the row marked as playing or paused
    struct Shown {
        int who = -1;  // ViewController::WhatPlays::Who, -1 before the first look
        std::string path;
        bool paused = false;
    } shown_;
};

}  // namespace zq
