// The ranked section's data: debounced ranked_summary pages for the visible range, accumulated while
// the range, rank mode, scope and Dataset stay the same (see ranked-paging).
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useLoadStatusStore } from "../shared/load-status-store";
import { recordViewportEvent } from "./records-instrumentation";
import { useRankedSummaryQuery } from "./records-query-hooks";
import type { RankMode } from "./ranked-paging";
import { EMPTY_PAGING, RANKED_PAGE_SIZE, acceptRankedPage, loadMore, offsetFor, rankedKey, shownRanked } from "./ranked-paging";
import type { Range } from "./timeline";
import { SETTLE_ORDER, mapSettledArgs } from "./query-args-debounce";
import { useDebouncedQueryArgs } from "./use-debounced-query-args";
import type { TransmitterScopeArgument } from "./use-records-workspace";

export function useRankedDetections(visibleRange: Range, rankMode: RankMode, transmitterScope: TransmitterScopeArgument) {
  const dataRevision = useLoadStatusStore((s) => s.dataRevision);
  const key = rankedKey({ rangeStartMicros: visibleRange.startMicros, rangeEndMicros: visibleRange.endMicros, rankMode, transmitterScope, dataRevision });
  const [paging, setPaging] = useState(EMPTY_PAGING);
  const offset = offsetFor(paging, key);
  const immediate = useMemo(
    () =>
      visibleRange.endMicros > visibleRange.startMicros
        ? {
            key,
            args: {
              range_start_micros: visibleRange.startMicros,
              range_end_micros: visibleRange.endMicros,
              mode: rankMode,
              transmitter_scope: transmitterScope,
              limit: RANKED_PAGE_SIZE,
              offset,
            },
          }
        : null,
    [key, visibleRange.startMicros, visibleRange.endMicros, rankMode, transmitterScope, offset],
  );
  const debouncing = useDebouncedQueryArgs(immediate, 50, SETTLE_ORDER.ranked);
  const debounced = debouncing.args ?? null;
  const settles = useMemo(() => mapSettledArgs(debouncing.settles, (value) => value?.args ?? null), [debouncing.settles]);
  const query = useRankedSummaryQuery(debounced?.args ?? null, { enabled: debounced !== null, settles });

  const answer = query.data;
  useEffect(() => {
    if (!answer || query.isStale || !debounced) return;
    setPaging((current) => acceptRankedPage(current, debounced.key, debounced.args.offset, answer));
    // An answer is taken in once, when it arrives for the current debounced arguments.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [answer, query.isStale]);

  const shown = shownRanked(paging, debounced?.key ?? null);
  // One callback for the life of the view (the table is memoised): it reads what is current when called.
  const current = useRef({ key, shown, isFetching: query.isFetching });
  useLayoutEffect(() => {
    current.current = { key, shown, isFetching: query.isFetching };
  });
  const more = useCallback(() => {
    const { key: now, shown: rows, isFetching } = current.current;
    setPaging((paged) => loadMore(paged, now, rows.rows.length, rows.hasMore, isFetching));
  }, []);

  useEffect(() => {
    recordViewportEvent("updating_indicator", {
      surface: "companion_rail",
      source: "rankedSummary",
      visible: query.isFetching && shown.rows.length === 0,
      query_fetching: query.isFetching,
      query_stale: query.isStale,
      query_has_data: answer !== undefined,
      show_entity_legend: true,
      ranked_rows: shown.rows.length,
      ranked_row_count: shown.rowCount,
      rank_mode: rankMode,
      range_start_micros: visibleRange.startMicros,
      range_end_micros: visibleRange.endMicros,
      query_start_micros: debounced?.args.range_start_micros ?? null,
      query_end_micros: debounced?.args.range_end_micros ?? null,
      query_offset: debounced?.args.offset ?? null,
    });
    // Sent when the query state or the shown rows change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query.isFetching, query.isStale, answer, shown.rows]);

  return { ...shown, isFetching: query.isFetching, isError: query.isError, loadMore: more };
}
