"""The runner's text and merge rules written in plain Python."""


def progress_line(n, N):
    percent = int(100 * n / N)
    return f"{percent}% |" + "\u2588" * percent + " " * (100 - percent) + f"| {n}/{N}" + ("\r" if n < N else "\n")


def merge_data_issues(results):
    by_date = {}
    for result in results:
        for date, issues in result[3].items():
            if issues:
                by_date[date] = issues
    merged = {}
    for date, issues in by_date.items():
        keys = sorted(issues, key=lambda k: (0 if k.endswith("_symbols") else 1, k))
        merged[date] = {k: [m for _, m in sorted(issues[k], key=lambda pair: pair[0])] for k in keys}
    return merged
