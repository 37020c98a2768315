// The data folder, which neither program creates: the modes of their own say plainly when it
// is not there, since a program started from the wrong folder finds none (on Linux the data
// folder lies under the working folder).
#pragma once

namespace korvane {

// Throws std::runtime_error when nothing exists at config::data_dir, with the text "there is
// no data folder at <its absolute path> (working folder: <the working folder>)".
void require_data_folder();

}  // namespace korvane
