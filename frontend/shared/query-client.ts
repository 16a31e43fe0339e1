import { QueryClient } from "@tanstack/react-query";

/** The page's one query cache. */
export const appQueryClient = new QueryClient({
  defaultOptions: {
    queries: { staleTime: 30_000, retry: 1, refetchOnWindowFocus: false },
  },
});
