@echo off
rem wait-for-file.bat: waits until incoming\report.csv.done is there
:wait
if exist incoming\report.csv.done goto done
tolvane -d incoming -t 1000
if errorlevel 1 exit /b 1
goto wait
:done
