# The project's version, as CMakeLists.txt's project() gives it; pyproject.toml reads it from here.
__version__ = "1.0.0"
