// The live-weight figures of scalebench: how long a change on the scale
// takes to reach the application as a weight-status event, and what an
// enabled object that watches the scale costs in CPU time.
#pragma once
#include <string>
#include <vector>

struct BenchFigure {
    enum Verdict { Met, NotMet, Info, Failed };
    std::string figure, value, goal;
    Verdict verdict;
};

// Runs the part (briefly with quick) and returns its rows for the table;
// its details are printed as it goes.
std::vector<BenchFigure> BenchLiveWeight(bool quick);
