@echo off
rem rebuild.bat: builds, and again whenever something below src changes
:build
tolvane -d src -s -t 0
if errorlevel 1 exit /b 1
tolvane -d src -s | nmake
goto build
