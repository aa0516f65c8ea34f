# wait-for-file.ps1: waits up to a minute for incoming\report.csv.done
$deadline = (Get-Date).AddSeconds(60)
while (-not (Test-Path incoming\report.csv.done)) {
    $left = [int]($deadline - (Get-Date)).TotalMilliseconds
    if ($left -le 0) { break }
    tolvane -d incoming -t ([Math]::Min($left, 1000))
    if ($LASTEXITCODE -ne 0) { break }
}
if (-not (Test-Path incoming\report.csv.done)) { exit 1 }
