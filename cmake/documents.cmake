# Every document of the tree, as installed (with LICENSE, the sources of the
# examples they point to and the scenarios): each one's relative links must
# lead to a file of the installation, and each one's examples run in the
# tests (ReadmeExamples).  A document added to the tree is added here.
set(HALVO_DOCUMENTS
  README.md
  CHANGELOG.md
  LICENSE
  docs/interface.md
  docs/simulator.md
  docs/scripting.md
  docs/hardware.md
  docs/session-format.md
  docs/session-tool.md
  docs/session-tool-plot.svg
  docs/building.md
  docs/testing.md
  docs/contributing.md
  docs/packaging.md
  docs/windows.md
  stand-ins/simulated-driver/README.md
  stand-ins/recording-driver/README.md
  perf/README.md)
