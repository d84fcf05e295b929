# The Windows smoke run as PowerShell runs the programs:
#   run.ps1 BIN_DIR OUT_DIR
# Each case of cases.txt (beside this file) runs a program of BIN_DIR with its
# input and output redirected to files, which stay in OUT_DIR. Exits with
# status 1 unless every case ends with its exit status and prints exactly its
# expected text. Works in Windows PowerShell 5.1 and in PowerShell 7.
param(
    [Parameter(Mandatory = $true)][string]$BinDir,
    [Parameter(Mandatory = $true)][string]$OutDir
)
$ErrorActionPreference = 'Stop'
$here = $PSScriptRoot
$top = (Resolve-Path (Join-Path $here '..\..')).Path
$bin = (Resolve-Path $BinDir).Path
$out = (New-Item -ItemType Directory -Force -Path $OutDir).FullName

$cases = 0
$failed = 0
foreach ($line in Get-Content (Join-Path $here 'cases.txt')) {
    if ($line -match '^\s*(#|$)') { continue }
    $name, $program, $scenario, $want = -split $line
    $cases++
    $env:HALVO_SIM_SCENARIO = Join-Path $top ($scenario -replace '/', '\')
    # Start-Process hands the files to the program itself: the bytes it
    # writes are kept as they are, which a pipeline would decode and re-encode.
    $process = Start-Process -FilePath (Join-Path $bin "$program.exe") -NoNewWindow -PassThru `
        -RedirectStandardInput (Join-Path $here 'enter.txt') `
        -RedirectStandardOutput (Join-Path $out "$name.stdout") `
        -RedirectStandardError (Join-Path $out "$name.stderr")
    # The handle taken before the exit keeps the exit code readable after it.
    $null = $process.Handle
    $process.WaitForExit()
    Remove-Item Env:HALVO_SIM_SCENARIO

    $verdict = 'ok'
    if ($process.ExitCode -ne [int]$want) {
        Write-Output "${name}: exit status $($process.ExitCode), expected $want"
        $verdict = 'failed'
    }
    foreach ($stream in 'stdout', 'stderr') {
        $expected = [IO.File]::ReadAllBytes((Join-Path $here "$name.$stream"))
        $actual = [IO.File]::ReadAllBytes((Join-Path $out "$name.$stream"))
        if ([Convert]::ToBase64String($expected) -ne [Convert]::ToBase64String($actual)) {
            Write-Output "${name}: its standard $stream is not $name.$stream; it was:"
            Write-Output ([Text.Encoding]::UTF8.GetString($actual))
            $verdict = 'failed'
        }
    }
    Write-Output "${name}: $verdict"
    if ($verdict -ne 'ok') { $failed++ }
}
if ($cases -eq 0) {
    Write-Output "run.ps1: no cases in $(Join-Path $here 'cases.txt')"
    exit 1
}
Write-Output "run.ps1: $cases cases, $failed failed"
if ($failed -ne 0) { exit 1 }
exit 0
