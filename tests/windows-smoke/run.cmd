@echo off
rem The Windows smoke run as cmd runs the programs:
rem   run.cmd BIN_DIR OUT_DIR
rem Each case of cases.txt (beside this file) runs a program of BIN_DIR with
rem its input and output redirected to files, which stay in OUT_DIR. Exits
rem with status 1 unless every case ends with its exit status and prints
rem exactly its expected text.
setlocal EnableExtensions
if "%~2"=="" (
  echo usage: run.cmd BIN_DIR OUT_DIR 1>&2
  exit /b 2
)
set "here=%~dp0"
for %%d in ("%here%..\..") do set "top=%%~fd"
set "bin=%~f1"
set "out=%~f2"
if not exist "%out%" mkdir "%out%"
set cases=0
set failed=0
for /f "usebackq eol=# tokens=1-4" %%a in ("%here%cases.txt") do call :case %%a %%b %%c %%d
if %cases%==0 (
  echo run.cmd: no cases in %here%cases.txt
  exit /b 1
)
echo run.cmd: %cases% cases, %failed% failed
if not %failed%==0 exit /b 1
exit /b 0

rem :case NAME PROGRAM SCENARIO EXIT
:case
set /a cases+=1
set "scenario=%~3"
set "HALVO_SIM_SCENARIO=%top%\%scenario:/=\%"
"%bin%\%~2.exe" < "%here%enter.txt" > "%out%\%~1.stdout" 2> "%out%\%~1.stderr"
set status=%errorlevel%
set "HALVO_SIM_SCENARIO="
set verdict=ok
if not "%status%"=="%~4" (
  echo %~1: exit status %status%, expected %~4
  set verdict=failed
)
for %%s in (stdout stderr) do (
  fc /b "%here%%~1.%%s" "%out%\%~1.%%s" > nul
  if errorlevel 1 (
    echo %~1: its standard %%s is not %~1.%%s; it was:
    type "%out%\%~1.%%s"
    echo.
    set verdict=failed
  )
)
echo %~1: %verdict%
if not %verdict%==ok set /a failed+=1
exit /b 0
