// Where a file goes, as the review drawer and the feed's file cards both say it: the place the user
// knows (a connected folder by its name, or the workspace) and the folders inside it, under the name,
// each as a person reads it.

import { FolderIcon } from '../content/icons';
import { ReadableName } from '../content/ReadableName';
import type { Destination } from './destination';

export function FileDestination({ where }: { where: Destination }) {
  return (
    <span className="review-dest">
      <FolderIcon size={12} />
      <ReadableName className="review-place" address={where.place} plain />
      {where.inside !== '' && <ReadableName className="review-folder" address={where.inside} plain />}
    </span>
  );
}
