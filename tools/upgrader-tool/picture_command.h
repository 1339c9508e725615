// picture render: a display picture as PNG.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

struct picture_render_command {
    CLI::App *app = nullptr;
    std::string file, output, builtin;
    unsigned scale = 1;
    bool stretch = false;
};

void add_picture_render(CLI::App *app, picture_render_command *command);
int run_picture_render(const picture_render_command &command);
